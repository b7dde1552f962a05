#pragma once

#include <chrono>
#include <string>

#include <Poco/Net/StreamSocketImpl.h>

namespace SDK {

// A non-blocking Unix stream socket whose every connect, send and receive
// waits at most until one fixed point in time. The HTTP session reads headers
// and body through several receives; a per-call timeout alone would let an
// engine that drips one byte at a time hold a request for ever.
//
// The socket is set up once (non-blocking from its creation) and every call
// tries the operation first, waiting only when it would block: a request then
// costs no mode switches and no poll for data that has already arrived.
class DockerDeadlineSocket : public Poco::Net::StreamSocketImpl {
public:
    using Clock = std::chrono::steady_clock;

    explicit DockerDeadlineSocket(Clock::time_point deadline);

    // Creates the socket and connects it to the Unix socket at path; throws
    // TimeoutException at the deadline and the library's socket exceptions
    // on any other failure.
    void ConnectUnix(const std::string& path);

    // Sends all of buffer (a short count only never happens: failure throws).
    int sendBytes(const void* buffer, int length, int flags = 0) override;
    int receiveBytes(void* buffer, int length, int flags = 0) override;

    // Remaining time until the deadline (zero when past it).
    Poco::Timespan Remaining() const;
    // True once a send, receive or connect ran out of time.
    bool DeadlineHit() const { return deadlineHit_; }

protected:
    ~DockerDeadlineSocket() override;

private:
    // Waits until the socket is ready for events; throws TimeoutException at the deadline.
    void AwaitReady(short events);
    // Throws TimeoutException once the deadline has passed.
    void CheckDeadline();
    // Waits a moment before a connect is retried (the listener's queue was full).
    void AwaitRetry();
    [[noreturn]] void ThrowTimeout(const char* what);

    Clock::time_point deadline_;
    bool deadlineHit_ = false;
    bool received_ = false;
};

}  // namespace SDK
