#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "UniqueFd.h"

namespace Engine {

// One fork, exec, exit or command-name change reported by the kernel's
// process-events connector.
struct ProcEvent {
    enum class Type { Fork, Exec, Exit, Comm };
    Type type = Type::Fork;
    int32_t pid = 0;           // the thread (for a fork: the child thread)
    int32_t tgid = 0;          // its thread group; pid == tgid for a process
    int32_t parentTgid = 0;    // fork and exit: the parent process, else 0
    uint64_t timestampNs = 0;  // CLOCK_MONOTONIC nanoseconds of the event
    // Comm: the new command name, NUL-terminated (the kernel keeps 15
    // characters).
    std::array<char, 16> comm{};
};

// A netlink socket subscribed to the kernel's process events.
class ProcConnector {
public:
    enum class ReadStatus { Data, Empty, Overrun, Failed };

    ProcConnector() = default;
    ProcConnector(const ProcConnector&) = delete;
    ProcConnector& operator=(const ProcConnector&) = delete;
    // Withdraws the subscription and closes the socket.
    ~ProcConnector();

    // Opens the socket, asks for a receive buffer of receiveBufferBytes
    // (ReceiveBufferBytes tells what the kernel granted) and subscribes,
    // waiting for the kernel's acknowledgement. 0 on success; otherwise an
    // errno value and a reason.
    int Open(int receiveBufferBytes, std::string& reason);
    int Fd() const { return fd_.Get(); }

    // Receives what is queued, up to 64 datagrams, without waiting, and
    // appends their events.
    // Overrun: the kernel dropped events because the receive buffer was full
    // (ENOBUFS, or an overrun notice in the datagram, whose events are still
    // appended).
    ReadStatus ReadOnce(std::vector<ProcEvent>& out);
    // Receives and drops what is queued, at most maxDatagrams datagrams;
    // returns how many were dropped. Stops early at an empty queue or a
    // failure (which the next ReadOnce reports).
    std::size_t Discard(std::size_t maxDatagrams);

    // The reason of the last Failed read.
    std::string LastErrorText() const;

    // The receive buffer size the kernel granted, in bytes.
    int ReceiveBufferBytes() const;

private:
    int SendOp(uint32_t op, uint32_t seq, uint32_t ack);
    int AwaitAck(uint32_t ack, std::string& reason);

    UniqueFd fd_;
    bool listening_ = false;
    int lastError_ = 0;
    std::vector<char> buffer_;
};

}  // namespace Engine
