#include "DockerDeadlineSocket.h"

#include <Poco/Exception.h>

namespace SDK {

DockerDeadlineSocket::DockerDeadlineSocket(Clock::time_point deadline) : deadline_(deadline) {}

DockerDeadlineSocket::~DockerDeadlineSocket() = default;

Poco::Timespan DockerDeadlineSocket::Remaining() const {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    return Poco::Timespan(left.count() > 0 ? left.count() : 0);
}

void DockerDeadlineSocket::AwaitReady(int mode) {
    const Poco::Timespan left = Remaining();
    if (left.totalMicroseconds() <= 0 || !poll(left, mode)) {
        deadlineHit_ = true;
        throw Poco::TimeoutException("request deadline reached");
    }
}

int DockerDeadlineSocket::sendBytes(const void* buffer, int length, int flags) {
    AwaitReady(SELECT_WRITE);
    return StreamSocketImpl::sendBytes(buffer, length, flags);
}

int DockerDeadlineSocket::receiveBytes(void* buffer, int length, int flags) {
    AwaitReady(SELECT_READ);
    return StreamSocketImpl::receiveBytes(buffer, length, flags);
}

}  // namespace SDK
