#include "DockerDeadlineSocket.h"

#include <cerrno>

#include <poll.h>

#include <Poco/Exception.h>

namespace SDK {

DockerDeadlineSocket::DockerDeadlineSocket(Clock::time_point deadline) : deadline_(deadline) {}

DockerDeadlineSocket::~DockerDeadlineSocket() = default;

Poco::Timespan DockerDeadlineSocket::Remaining() const {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    return Poco::Timespan(left.count() > 0 ? left.count() : 0);
}

void DockerDeadlineSocket::AwaitReady(short events) {
    // A plain poll(2): the library's own poll builds and tears down an epoll
    // set per call, which costs more than the receive it guards.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) break;
        pollfd entry{sockfd(), events, 0};
        const int rc = ::poll(&entry, 1, static_cast<int>(left));
        if (rc > 0) return;  // ready, or an error that the call itself reports
        if (rc < 0 && errno != EINTR) return;
        if (rc == 0 && Clock::now() >= deadline_) break;
    }
    deadlineHit_ = true;
    throw Poco::TimeoutException("request deadline reached");
}

int DockerDeadlineSocket::sendBytes(const void* buffer, int length, int flags) {
    AwaitReady(POLLOUT);
    return StreamSocketImpl::sendBytes(buffer, length, flags);
}

int DockerDeadlineSocket::receiveBytes(void* buffer, int length, int flags) {
    AwaitReady(POLLIN);
    return StreamSocketImpl::receiveBytes(buffer, length, flags);
}

}  // namespace SDK
