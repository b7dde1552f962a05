#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace TestSupport {

// A Docker daemon of the test's own, for what a test must not do to the
// shared engine (stop it, start it again). It has its own socket, data root,
// exec root, pid file and bridge (created here, with an address of its own,
// so the daemon never touches the host's docker0), runs without iptables
// rules, and holds a copy of the test image loaded from the shared engine.
// Containers on it should run with --network none. Everything it made (its
// containers, the daemon and its containerd, the bridge, the folder with
// every mount under it) is removed when it goes, also after a failed test;
// leftovers of a test process that died are swept when the next one starts.
// Needs root, dockerd and ip; one test at a time per process.
class PrivateEngine {
public:
    PrivateEngine();
    // Removes everything (Cleanup).
    ~PrivateEngine();
    PrivateEngine(const PrivateEngine&) = delete;
    PrivateEngine& operator=(const PrivateEngine&) = delete;

    // Makes the folder and the bridge, starts the daemon and loads the test
    // image. False, with Error() telling why, when any step failed; the
    // destructor still removes what was made.
    bool Create();
    // Starts the daemon on the same roots and waits until it answers (up to
    // kStartBoundSeconds). False when it did not come up.
    bool Start();
    // Stops the daemon (SIGTERM, then SIGKILL after kStopBoundSeconds) and
    // waits until it and its containerd have exited and the socket is gone.
    // Its containers stop with it (after kShutdownTimeoutSeconds).
    bool Stop();
    // True while the daemon runs.
    bool Running() const { return pid_ > 0; }

    // The daemon's socket, and the DOCKER_HOST value that points at it.
    const std::string& SocketPath() const { return socket_; }
    std::string DockerHost() const { return "unix://" + socket_; }
    // The docker CLI against this daemon (no shell); exit status, trimmed
    // stdout in output.
    int Docker(const std::vector<std::string>& args, std::string* output = nullptr) const;
    // Why the last step failed, with the end of the daemon's log.
    const std::string& Error() const { return error_; }

    // Removes everything this engine made. Safe to call more than once.
    void Cleanup();

    // True when this machine can run a private daemon (root, dockerd, ip).
    static bool Possible();
    // True when the host's docker0 bridge exists (the shared engine needs it).
    static bool HostBridgePresent();

    static constexpr int kStartBoundSeconds = 60;
    static constexpr int kStopBoundSeconds = 30;
    // How long the daemon gives a container's main process after SIGTERM
    // (a sleep as pid 1 ignores it) when it stops.
    static constexpr int kShutdownTimeoutSeconds = 1;

private:
    bool Fail(const std::string& why);
    bool Launch();
    bool WaitUntilAnswering();
    std::string LogTail() const;

    std::string dir_;
    std::string socket_;
    std::string bridge_;
    bool bridgeMade_ = false;
    pid_t pid_ = -1;
    std::string error_;
};

}  // namespace TestSupport
