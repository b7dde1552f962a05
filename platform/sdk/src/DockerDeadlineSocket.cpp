#include "DockerDeadlineSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <Poco/Exception.h>

namespace SDK {

namespace {

// How long a connect waits before it is tried again when the listener's
// queue is full (a Unix socket reports that at once instead of queueing).
constexpr long long kConnectRetryMs = 5;

long long MillisecondsLeft(DockerDeadlineSocket::Clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - DockerDeadlineSocket::Clock::now()).count();
}

}  // namespace

DockerDeadlineSocket::DockerDeadlineSocket(Clock::time_point deadline) : deadline_(deadline)
{
}

DockerDeadlineSocket::~DockerDeadlineSocket() = default;

Poco::Timespan DockerDeadlineSocket::Remaining() const
{
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    return Poco::Timespan(left.count() > 0 ? left.count() : 0);
}

void DockerDeadlineSocket::ThrowTimeout(const char* what)
{
    deadlineHit_ = true;
    throw Poco::TimeoutException(what);
}

void DockerDeadlineSocket::AwaitReady(short events)
{
    // A plain poll(2): the library's own poll builds and tears down an epoll
    // set per call, which costs more than the receive it guards.
    for (;;) {
        const long long left = MillisecondsLeft(deadline_);
        if (left <= 0) break;
        pollfd entry{sockfd(), events, 0};
        const int rc = ::poll(&entry, 1, static_cast<int>(left));
        if (rc > 0) return;  // ready, or an error that the call itself reports
        if (rc < 0 && errno != EINTR) return;
        if (rc == 0 && Clock::now() >= deadline_) break;
    }
    ThrowTimeout("request deadline reached");
}

void DockerDeadlineSocket::CheckDeadline()
{
    // Data that keeps arriving must not stretch the request past its deadline.
    if (Clock::now() >= deadline_) ThrowTimeout("request deadline reached");
}

void DockerDeadlineSocket::AwaitRetry()
{
    const long long left = MillisecondsLeft(deadline_);
    if (left <= 0) ThrowTimeout("connect timed out");
    ::poll(nullptr, 0, static_cast<int>(std::min(left, kConnectRetryMs)));
}

void DockerDeadlineSocket::ConnectUnix(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        throw Poco::InvalidArgumentException("socket path too long", path);
    }
    std::memcpy(address.sun_path, path.data(), path.size());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) error(errno);
    reset(fd);  // owned (and closed) by the socket from here on

    const auto* target = reinterpret_cast<const sockaddr*>(&address);
    for (;;) {
        if (MillisecondsLeft(deadline_) <= 0) ThrowTimeout("connect timed out");
        if (::connect(fd, target, sizeof(address)) == 0) return;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EISCONN) return;  // a retried connect that went through meanwhile
        if (err == EAGAIN) {
            AwaitRetry();
            continue;
        }
        if (err == EINPROGRESS) {
            AwaitReady(POLLOUT);
            int soError = 0;
            socklen_t length = sizeof(soError);
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) error(errno, path);
            if (soError != 0) error(soError, path);
            return;
        }
        error(err, path);
    }
}

int DockerDeadlineSocket::sendBytes(const void* buffer, int length, int flags)
{
    const char* data = static_cast<const char*>(buffer);
    int sent = 0;
    while (sent < length) {
        CheckDeadline();
        const ssize_t rc = ::send(sockfd(), data + sent, static_cast<std::size_t>(length - sent), flags | MSG_NOSIGNAL);
        if (rc >= 0) {
            sent += static_cast<int>(rc);
            continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            AwaitReady(POLLOUT);
            continue;
        }
        error(err);
    }
    return sent;
}

int DockerDeadlineSocket::receiveBytes(void* buffer, int length, int flags)
{
    // The first bytes of an answer are never there the moment the request
    // left: waiting first saves the receive that would only report so.
    if (!received_) AwaitReady(POLLIN);
    for (;;) {
        CheckDeadline();
        const ssize_t rc = ::recv(sockfd(), buffer, static_cast<std::size_t>(length), flags);
        if (rc >= 0) {
            received_ = true;
            return static_cast<int>(rc);
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            AwaitReady(POLLIN);
            continue;
        }
        error(err);
    }
}

}  // namespace SDK
