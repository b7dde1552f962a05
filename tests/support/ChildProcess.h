#pragma once

#include <string>
#include <vector>

namespace TestSupport {

// The environment of this process as NAME=VALUE entries, without the
// variable name (for instance DOCKER_HOST, so that a child gets the engine
// the test chooses for it).
std::vector<std::string> EnvironmentWithout(const std::string& name);

// Runs argv[0] (searched on PATH when it holds no "/") with its arguments and
// the environment env, without a shell, and waits for it. Its stdin is
// /dev/null; its stdout is captured into output when output is not null;
// its stderr is kept, or dropped when quiet. The exit status; 128 plus the
// signal when a signal ended it; 127 when the program could not be executed;
// -1 when no process could be made.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* output,
               bool quiet = false);
// The same with this process's own environment.
int RunProgram(const std::vector<std::string>& argv, std::string* output, bool quiet = false);

// A process id that belonged to a process which has ended and been reaped.
int DeadPid();

// A forked child that stays blocked until it is released; the test decides
// when it ends and when it is reaped. The destructor releases and reaps it.
class HeldChild {
public:
    // The child has taken the command name comm (when given) before the
    // constructor returns. Pid() is -1 when no child could be made.
    explicit HeldChild(const char* comm = nullptr);
    ~HeldChild();
    HeldChild(const HeldChild&) = delete;
    HeldChild& operator=(const HeldChild&) = delete;

    int Pid() const { return pid_; }
    // Lets the child end and waits until it is a zombie, without reaping it.
    // False when the wait failed.
    bool EndWithoutReaping();
    // Waits for the child's end and reaps it; its pid is then free.
    void Reap();

private:
    void Release();

    int pipe_[2] = {-1, -1};
    int pid_ = -1;
    bool reaped_ = false;
};

// A forked child whose main thread ends at once while a second thread stays
// blocked until released: the kernel then shows the main thread as a zombie
// while the process lives on. The destructor releases and reaps it.
class MainThreadExitedChild {
public:
    MainThreadExitedChild();
    ~MainThreadExitedChild();
    MainThreadExitedChild(const MainThreadExitedChild&) = delete;
    MainThreadExitedChild& operator=(const MainThreadExitedChild&) = delete;

    int Pid() const { return pid_; }
    // Waits (up to a generous bound) until the main thread shows as a
    // zombie; false when it did not.
    bool WaitForMainThreadExit();
    // Lets the second thread end the process.
    void Release();
    void Reap();

private:
    static void* Waiter(void* arg);

    int pipe_[2] = {-1, -1};
    int pid_ = -1;
    bool reaped_ = false;
};

}  // namespace TestSupport
