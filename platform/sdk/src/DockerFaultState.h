#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace SDK {

// What the process knows about engines that failed to answer in time, per
// engine socket: objects (a container or image reference, or an endpoint of
// no object) in back-off after a timed-out request, and whether the engine as
// a whole is down. The rule it keeps is stated in DockerClient.h.
//
// Process-wide and thread-safe. While nothing is known (the usual case) a
// request costs one atomic load here. The instance is never destroyed:
// clients may still run on other threads while the process exits.
class DockerFaultState {
public:
    using Clock = std::chrono::steady_clock;

    static DockerFaultState& Instance();

    enum class Admission {
        Go,               // send the request
        ProbeFirst,       // the engine is down and a probe is due: probe, report it, then ask again
        EngineDown,       // fail at once: the engine does not answer
        ObjectBackedOff,  // fail at once: this object timed out moments ago
    };

    // True when some socket is down or some object is tracked; false means
    // every request may go ahead without asking.
    bool AnyActive() const { return active_.load(std::memory_order_acquire) != 0; }

    // Whether a request for object (empty: no object, only the engine
    // matters) may go to the engine at socket now. With ObjectBackedOff,
    // backOffMs is the length of the back-off in force. A ProbeFirst must be
    // followed by ProbeDone.
    Admission Admit(const std::string& socket, const std::string& object, int& backOffMs);
    // The outcome of the probe that Admit asked for: answered brings the
    // engine back, otherwise it stays down until the next probe.
    void ProbeDone(const std::string& socket, bool answered);

    // A request for object ran into its deadline while the engine answered a
    // probe: the object backs off (first length, doubling on each timeout after
    // a back-off ended, up to the cap). One log line when a back-off starts.
    void ObjectTimedOut(const std::string& socket, const std::string& object);
    // The engine did not answer at all (a connect or a probe timed out): it is
    // down until a probe succeeds. One log line when it goes down.
    void EngineNotAnswering(const std::string& socket, const std::string& why);
    // The engine answered a request for object (empty: no object): ends the
    // object's back-off and brings the engine back, one log line each.
    void Answered(const std::string& socket, const std::string& object);

    // Forgets everything, the clock offset included (tests).
    void Reset();
    // Objects tracked for the socket (tests).
    std::size_t TrackedObjects(const std::string& socket) const;
    // Stops this state's clock at the current time until Reset, so that a test
    // decides alone how much time passes, however slowly the machine runs.
    void FreezeClockForTesting();
    // Moves this state's clock forward (tests: back-offs run out without waiting).
    void AdvanceClockForTesting(std::chrono::milliseconds delta);

    // Objects tracked per socket at most; past it, finished back-offs are
    // forgotten first, then the oldest.
    static constexpr std::size_t kMaxTrackedObjects = 1024;

private:
    DockerFaultState() = default;

    struct ObjectState {
        Clock::time_point until;  // requests fail at once before this
        int lengthMs = 0;         // length of the back-off last started
    };
    struct SocketState {
        bool down = false;
        bool probing = false;
        Clock::time_point lastProbe;
        std::map<std::string, ObjectState> objects;
    };

    // Number of down sockets plus tracked objects; kept under mutex_.
    void Recount();
    // The time the rule reads, under mutex_.
    Clock::time_point Now() const { return (frozen_ ? frozenAt_ : Clock::now()) + clockOffset_; }
    void MakeRoom(SocketState& state, Clock::time_point now);

    mutable std::mutex mutex_;
    std::map<std::string, SocketState> sockets_;
    Clock::duration clockOffset_{0};
    bool frozen_ = false;
    Clock::time_point frozenAt_;
    std::atomic<int> active_{0};
};

}  // namespace SDK
