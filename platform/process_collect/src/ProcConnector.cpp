#include "ProcConnector.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

namespace Engine {

namespace {

constexpr std::size_t kDatagramBytes = 64 * 1024;
// ReadOnce receives at most kSlots datagrams of up to kSlotBytes each (an
// event's datagram is under 100 bytes) into the same buffer.
constexpr std::size_t kSlots = 64;
constexpr std::size_t kSlotBytes = kDatagramBytes / kSlots;
constexpr int kAckTimeoutMs = 1000;

using EventVisitor = std::function<void(const cn_msg&, const proc_event&)>;

// Walks the connector messages of one datagram. Messages that are not
// process events or are shorter than they claim are skipped; an overrun
// notice sets overrun.
void ForEachProcEvent(const char* data, std::size_t length, const EventVisitor& visit, bool& overrun)
{
    std::size_t offset = 0;
    while (length - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof(header));
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > length - offset) {
            return;
        }
        const char* payload = data + offset + NLMSG_HDRLEN;
        const std::size_t payloadLength = header.nlmsg_len - NLMSG_HDRLEN;
        offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), length - offset);
        if (header.nlmsg_type == NLMSG_OVERRUN) {
            overrun = true;
            continue;
        }
        if (header.nlmsg_type == NLMSG_NOOP || header.nlmsg_type == NLMSG_ERROR || payloadLength < sizeof(cn_msg)) {
            continue;
        }
        cn_msg message;
        std::memcpy(&message, payload, sizeof(message));
        if (message.id.idx != CN_IDX_PROC || message.id.val != CN_VAL_PROC ||
            message.len > payloadLength - sizeof(cn_msg)) {
            continue;
        }
        // Copied out: the datagram gives no alignment guarantee for the event.
        proc_event event;
        std::memset(&event, 0, sizeof(event));
        const std::size_t copy = std::min<std::size_t>(message.len, sizeof(event));
        if (copy < offsetof(proc_event, event_data) + 16) {
            continue;
        }
        std::memcpy(&event, payload + sizeof(cn_msg), copy);
        visit(message, event);
    }
}

void AppendEvent(const proc_event& event, std::vector<ProcEvent>& out)
{
    ProcEvent result;
    result.timestampNs = event.timestamp_ns;
    switch (event.what) {
    case proc_event::PROC_EVENT_FORK:
        result.type = ProcEvent::Type::Fork;
        result.pid = event.event_data.fork.child_pid;
        result.tgid = event.event_data.fork.child_tgid;
        result.parentTgid = event.event_data.fork.parent_tgid;
        break;
    case proc_event::PROC_EVENT_EXEC:
        result.type = ProcEvent::Type::Exec;
        result.pid = event.event_data.exec.process_pid;
        result.tgid = event.event_data.exec.process_tgid;
        break;
    case proc_event::PROC_EVENT_EXIT:
        result.type = ProcEvent::Type::Exit;
        result.pid = event.event_data.exit.process_pid;
        result.tgid = event.event_data.exit.process_tgid;
        result.parentTgid = event.event_data.exit.parent_tgid;
        break;
    case proc_event::PROC_EVENT_COMM:
        result.type = ProcEvent::Type::Comm;
        result.pid = event.event_data.comm.process_pid;
        result.tgid = event.event_data.comm.process_tgid;
        // The kernel pads the name with NULs; the last byte stays one.
        std::memcpy(result.comm.data(), event.event_data.comm.comm,
                    std::min(sizeof(event.event_data.comm.comm), result.comm.size() - 1));
        break;
    default:
        return;
    }
    out.push_back(result);
}

std::string ErrnoText(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

ProcConnector::~ProcConnector()
{
    if (listening_) {
        SendOp(PROC_CN_MCAST_IGNORE, 0, 0);
    }
}

int ProcConnector::Open(int receiveBufferBytes, std::string& reason)
{
    fd_.Reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
    if (!fd_.Valid()) {
        const int error = errno;
        reason = ErrnoText("socket", error);
        return error;
    }
    // The forced variant needs CAP_NET_ADMIN; the plain one is capped by
    // net.core.rmem_max. The kernel doubles the value for its bookkeeping and
    // raises one below its minimum.
    const int size = receiveBufferBytes;
    if (::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
        ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    address.nl_pid = 0;
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        reason = ErrnoText("bind", error);
        fd_.Reset();
        return error;
    }
    buffer_.resize(kDatagramBytes);
    // The acknowledgement goes to every listener; its ack number tells ours.
    const uint32_t seq = static_cast<uint32_t>(::getpid()) ^
                         static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const uint32_t ack = seq ^ 0x5a5a5a5au;
    int error = SendOp(PROC_CN_MCAST_LISTEN, seq, ack);
    if (error != 0) {
        reason = ErrnoText("subscribe", error);
        fd_.Reset();
        return error;
    }
    listening_ = true;
    error = AwaitAck(ack, reason);
    if (error != 0) {
        SendOp(PROC_CN_MCAST_IGNORE, 0, 0);
        listening_ = false;
        fd_.Reset();
    }
    return error;
}

int ProcConnector::SendOp(uint32_t op, uint32_t seq, uint32_t ack)
{
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(uint32_t))];
    std::memset(request, 0, sizeof(request));
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(uint32_t));
    header->nlmsg_type = NLMSG_DONE;
    cn_msg message{};
    message.id.idx = CN_IDX_PROC;
    message.id.val = CN_VAL_PROC;
    message.seq = seq;
    message.ack = ack;
    message.len = sizeof(uint32_t);
    std::memcpy(NLMSG_DATA(header), &message, sizeof(message));
    std::memcpy(static_cast<char*>(NLMSG_DATA(header)) + sizeof(cn_msg), &op, sizeof(op));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const ssize_t sent =
        ::sendto(fd_.Get(), request, header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
    return sent < 0 ? errno : 0;
}

// Subscription that the kernel ignores (a caller outside the initial
// namespaces) is answered by nothing at all, hence the time-out.
int ProcConnector::AwaitAck(uint32_t ack, std::string& reason)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAckTimeoutMs);
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            reason = "no acknowledgement of the subscription";
            return ETIMEDOUT;
        }
        pollfd waiting{fd_.Get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            const int error = errno;
            reason = ErrnoText("poll", error);
            return error;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd_.Get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ENOBUFS) {
                continue;
            }
            const int error = errno;
            reason = ErrnoText("recv", error);
            return error;
        }
        int result = -1;
        bool overrun = false;
        ForEachProcEvent(
            buffer_.data(), static_cast<std::size_t>(n),
            [&](const cn_msg& message, const proc_event& event) {
                // The kernel replaces seq with its own counter; ack comes back
                // as ours plus one.
                if (event.what == proc_event::PROC_EVENT_NONE && message.ack == ack + 1) {
                    result = static_cast<int>(event.event_data.ack.err);
                }
            },
            overrun);
        if (result > 0) {
            reason = ErrnoText("subscription refused", result);
            return result;
        }
        if (result == 0) {
            return 0;
        }
    }
}

ProcConnector::ReadStatus ProcConnector::ReadOnce(std::vector<ProcEvent>& out)
{
    // One call takes every datagram queued, up to the slots: the kernel
    // sends one event per datagram, so reading them one by one would cost a
    // system call per event.
    std::array<sockaddr_nl, kSlots> senders{};
    std::array<iovec, kSlots> vectors{};
    std::array<mmsghdr, kSlots> headers{};
    for (std::size_t i = 0; i < kSlots; ++i) {
        vectors[i] = iovec{buffer_.data() + i * kSlotBytes, kSlotBytes};
        headers[i].msg_hdr.msg_name = &senders[i];
        headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_nl);
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int received = ::recvmmsg(fd_.Get(), headers.data(), kSlots, MSG_DONTWAIT, nullptr);
    if (received < 0) {
        switch (errno) {
        case EAGAIN:
            return ReadStatus::Empty;
        case EINTR:
            return ReadStatus::Data;
        case ENOBUFS:
            return ReadStatus::Overrun;
        default:
            lastError_ = errno;
            return ReadStatus::Failed;
        }
    }
    bool overrun = false;
    for (int i = 0; i < received; ++i) {
        // Only the kernel speaks on this group.
        if (senders[static_cast<std::size_t>(i)].nl_pid != 0) {
            continue;
        }
        ForEachProcEvent(
            buffer_.data() + static_cast<std::size_t>(i) * kSlotBytes,
            std::min<std::size_t>(headers[static_cast<std::size_t>(i)].msg_len, kSlotBytes),
            [&out](const cn_msg&, const proc_event& event) { AppendEvent(event, out); }, overrun);
    }
    // A failure after the first datagram is kept by the socket for the next
    // call, which reports it.
    return overrun ? ReadStatus::Overrun : ReadStatus::Data;
}

std::size_t ProcConnector::Discard(std::size_t maxDatagrams)
{
    std::size_t discarded = 0;
    // Every attempt counts towards the bound, so that a storm of drop
    // notices cannot keep the loop going either.
    for (std::size_t attempt = 0; attempt < maxDatagrams; ++attempt) {
        const ssize_t n = ::recv(fd_.Get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n >= 0) {
            ++discarded;
            continue;
        }
        if (errno == EINTR || errno == ENOBUFS) {
            continue;
        }
        // Empty (EAGAIN), or a failure that the next ReadOnce reports.
        break;
    }
    return discarded;
}

std::string ProcConnector::LastErrorText() const
{
    return std::strerror(lastError_);
}

int ProcConnector::ReceiveBufferBytes() const
{
    int size = 0;
    socklen_t length = sizeof(size);
    if (::getsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) {
        return 0;
    }
    return size;
}

}  // namespace Engine
