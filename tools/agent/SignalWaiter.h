#pragma once

namespace Agent {

// Waits for SIGINT or SIGTERM on the main thread. Block() must run before any
// other thread starts: threads inherit the blocked set, so the signals stay
// pending for Wait() instead of ending the process on whatever thread the
// kernel picks.
class SignalWaiter {
public:
    enum class Reason { Signal, Timeout };

    static void Block();
    // Waits for one of the two signals, at most seconds when seconds >= 0,
    // forever otherwise. signalNumber receives the signal that arrived.
    static Reason Wait(double seconds, int& signalNumber);
    // For the stop that follows Wait: from now on SIGINT or SIGTERM ends the
    // process at once with 128 + the signal's number (130, 143), without
    // waiting for the stop to finish, so an operator can end a stop that
    // hangs. Call it on the main thread: the signals are unblocked there only
    // and delivered to it, whatever it is waiting for.
    static void ExitOnNextSignal();
};

}  // namespace Agent
