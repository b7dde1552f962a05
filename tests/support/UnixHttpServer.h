#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace TestSupport {

// Creates a stream socket (socketFlags are added to SOCK_STREAM, for instance
// SOCK_NONBLOCK) bound to path and listening with backlog. The descriptor, or
// -1 when any step failed (errno tells why).
int ListenOnUnixSocket(const std::string& path, int backlog, int socketFlags = 0);

// The listening half of the in-process engine doubles: a Unix socket
// "docker.sock" in a temporary folder of its own, a thread per accepted
// connection that hands it to the serve function and closes it when that
// returns, and the low-level waits, reads and writes that serve functions
// use. Every wait also watches the stop: once Stop begins, waits return
// false at once.
class UnixHttpServer {
public:
    // The whole of one connection; the descriptor is closed after it.
    using ServeFunction = std::function<void(int fd)>;

    // Makes the folder from folderPattern (a mkdtemp pattern) and listens;
    // throws std::runtime_error when it cannot. Nothing is accepted before
    // Start.
    UnixHttpServer(const std::string& folderPattern, int backlog);
    // Stop().
    ~UnixHttpServer();
    UnixHttpServer(const UnixHttpServer&) = delete;
    UnixHttpServer& operator=(const UnixHttpServer&) = delete;

    // Accepts connections from now on, each served by serve on a thread of its own.
    void Start(ServeFunction serve);

    const std::string& SocketPath() const { return socketPath_; }
    // True once Stop began.
    bool Stopping() const { return stopping_.load(); }
    // A descriptor that becomes readable (for ever) once Stop began, for
    // serve functions that poll more than one descriptor.
    int WakeFd() const { return wakeRead_; }

    // Stops accepting, wakes every wait, removes the socket and its folder
    // and joins every connection's thread. onStopping (when given) runs once
    // Stopping() is true and before the waits are woken, for doubles whose
    // threads also wait on something of their own. Idempotent.
    void Stop(const std::function<void()>& onStopping = {});

    // True when fd is ready for events within timeoutMs (-1: no limit);
    // false on time-out or once stopping. With fd -1 it only waits.
    bool WaitFor(int fd, short events, int timeoutMs) const;
    // Sleeps up to ms; false when Stop interrupted the wait.
    bool Pause(int ms) const { return !WaitFor(-1, 0, ms); }
    // Reads until pending holds a whole request head: the head (without its
    // blank line) goes to head, what followed it stays in pending. False when
    // the peer closed, the head grew past kMaxRequestHead, or on stopping.
    bool ReadHead(int fd, std::string& head, std::string& pending) const;
    // Sends all bytes; false when the peer is gone or on stopping.
    bool SendAll(int fd, const char* data, std::size_t size) const;
    bool SendAll(int fd, const std::string& data) const { return SendAll(fd, data.data(), data.size()); }

    // The target of a head's request line "METHOD SP target SP version";
    // false when the line has no such shape.
    static bool RequestTarget(const std::string& head, std::string& target);

    static constexpr std::size_t kMaxRequestHead = 64 * 1024;

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void AcceptLoop();
    // Joins the threads of finished connections (all: of every connection).
    void ReapFinished(bool all);

    std::string directory_;
    std::string socketPath_;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<bool> stopping_{false};
    ServeFunction serve_;
    std::thread acceptThread_;
    std::mutex connectionsMutex_;
    std::list<Connection> connections_;
};

}  // namespace TestSupport
