#include "DockerDeadlineSocket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <Poco/Exception.h>

#include "sdk/StopSignal.h"

namespace SDK {

namespace {

// How long a connect waits before it is tried again when the listener's
// queue is full (a Unix socket reports that at once instead of queueing).
constexpr long long kConnectRetryMs = 5;

}  // namespace

DockerDeadlineSocket::DockerDeadlineSocket(Clock::time_point deadline, const StopSignal* stop)
    : deadline_(deadline), stop_(stop)
{
}

DockerDeadlineSocket::~DockerDeadlineSocket() = default;

long long DockerDeadlineSocket::PollBudgetMs() const
{
    if (!bounded_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return left > 0 ? left : 0;
}

void DockerDeadlineSocket::ThrowTimeout(const char* what)
{
    deadlineHit_ = true;
    throw Poco::TimeoutException(what);
}

void DockerDeadlineSocket::ThrowStopped()
{
    stopped_ = true;
    throw Poco::IOException("stopped");
}

void DockerDeadlineSocket::AwaitReady(short events)
{
    // A plain poll(2): the library's own poll builds and tears down an epoll
    // set per call, which costs more than the receive it guards.
    const int stopFd = stop_ != nullptr ? stop_->Fd() : -1;
    for (;;) {
        if (stop_ != nullptr && stop_->Stopped()) ThrowStopped();
        long long budget = PollBudgetMs();
        if (budget == 0) break;
        // A stop signal without a descriptor is looked at every few milliseconds.
        if (stop_ != nullptr && stopFd < 0 && (budget < 0 || budget > StopSignal::kFallbackPollMs)) {
            budget = StopSignal::kFallbackPollMs;
        }
        pollfd entries[2] = {{sockfd(), events, 0}, {stopFd, POLLIN, 0}};
        const nfds_t count = stopFd >= 0 ? 2 : 1;
        const int rc = ::poll(entries, count, static_cast<int>(std::min<long long>(budget, INT_MAX)));
        if (count == 2 && entries[1].revents != 0) ThrowStopped();
        if (rc > 0) return;  // ready, or an error that the call itself reports
        if (rc < 0 && errno != EINTR) return;
    }
    ThrowTimeout("request deadline reached");
}

void DockerDeadlineSocket::CheckDeadline()
{
    // Data that keeps arriving must not stretch the request past its deadline.
    if (bounded_ && Clock::now() >= deadline_) ThrowTimeout("request deadline reached");
}

void DockerDeadlineSocket::AwaitRetry()
{
    const long long left = PollBudgetMs();
    if (left == 0) ThrowTimeout("connect timed out");
    const long long slice = left < 0 ? kConnectRetryMs : std::min(left, kConnectRetryMs);
    ::poll(nullptr, 0, static_cast<int>(slice));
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
        if (stop_ != nullptr && stop_->Stopped()) ThrowStopped();
        CheckDeadline();
        if (::connect(fd, target, sizeof(address)) == 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EISCONN) break;  // a retried connect that went through meanwhile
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
            break;
        }
        error(err, path);
    }
    connected_ = true;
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
