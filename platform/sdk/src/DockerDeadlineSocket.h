#pragma once

#include <chrono>

#include <Poco/Net/StreamSocketImpl.h>

namespace SDK {

// A stream socket whose every send and receive waits at most until one fixed
// point in time. The HTTP session reads headers and body through many small
// receives; a per-call timeout alone would let an engine that drips one byte
// at a time hold a request for ever.
class DockerDeadlineSocket : public Poco::Net::StreamSocketImpl {
public:
    using Clock = std::chrono::steady_clock;

    explicit DockerDeadlineSocket(Clock::time_point deadline);

    int sendBytes(const void* buffer, int length, int flags = 0) override;
    int receiveBytes(void* buffer, int length, int flags = 0) override;

    // Remaining time until the deadline (zero when past it).
    Poco::Timespan Remaining() const;
    // True once a send, receive or connect ran out of time.
    bool DeadlineHit() const { return deadlineHit_; }
    void MarkDeadlineHit() { deadlineHit_ = true; }

protected:
    ~DockerDeadlineSocket() override;

private:
    // Waits until the socket is ready for events; throws TimeoutException at the deadline.
    void AwaitReady(short events);

    Clock::time_point deadline_;
    bool deadlineHit_ = false;
};

}  // namespace SDK
