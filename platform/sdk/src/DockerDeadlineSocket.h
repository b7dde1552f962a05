#pragma once

#include <chrono>
#include <string>

#include <Poco/Net/StreamSocketImpl.h>

namespace SDK {

class StopSignal;

// A non-blocking Unix stream socket whose every connect, send and receive
// waits at most until one point in time. The HTTP session reads headers
// and body through several receives; a per-call timeout alone would let an
// engine that drips one byte at a time hold a request for ever.
//
// The socket is set up once (non-blocking from its creation) and every call
// tries the operation first, waiting only when it would block: a request then
// costs no mode switches and no poll for data that has already arrived.
//
// With a stop signal, every wait (and every connect attempt) also watches it:
// a raised signal ends the call with an IOException (Stopped() tells it from a
// failure). Callers that read data which keeps arriving look at the signal
// themselves between reads. The deadline can be lifted once the answer has begun, for
// a stream that may stay idle for as long as it likes.
class DockerDeadlineSocket : public Poco::Net::StreamSocketImpl {
public:
    using Clock = std::chrono::steady_clock;

    explicit DockerDeadlineSocket(Clock::time_point deadline, const StopSignal* stop = nullptr);

    // Creates the socket and connects it to the Unix socket at path; throws
    // TimeoutException at the deadline and the library's socket exceptions
    // on any other failure.
    void ConnectUnix(const std::string& path);

    // Sends all of buffer (a short count only never happens: failure throws).
    int sendBytes(const void* buffer, int length, int flags = 0) override;
    int receiveBytes(void* buffer, int length, int flags = 0) override;

    // No deadline from now on: waits end only with data, an error or the stop.
    void ClearDeadline() { bounded_ = false; }

    // True once a send, receive or connect ran out of time.
    bool DeadlineHit() const { return deadlineHit_; }
    // True once the connect went through.
    bool Connected() const { return connected_; }
    // True once a call ended because the stop signal was raised.
    bool Stopped() const { return stopped_; }

protected:
    ~DockerDeadlineSocket() override;

private:
    // Waits until the socket is ready for events; throws TimeoutException at
    // the deadline and IOException when stopped.
    void AwaitReady(short events);
    // Throws TimeoutException once the deadline has passed.
    void CheckDeadline();
    // Waits a moment before a connect is retried (the listener's queue was full).
    void AwaitRetry();
    // Milliseconds a poll may wait: the time to the deadline (zero or less
    // when it has passed), -1 without a deadline.
    long long PollBudgetMs() const;
    [[noreturn]] void ThrowTimeout(const char* what);
    [[noreturn]] void ThrowStopped();

    Clock::time_point deadline_;
    const StopSignal* stop_;
    bool bounded_ = true;
    bool deadlineHit_ = false;
    bool connected_ = false;
    bool stopped_ = false;
    bool received_ = false;
};

}  // namespace SDK
