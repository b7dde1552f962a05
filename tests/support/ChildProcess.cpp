/*
 * Starts child processes for tests and controls when they end. RunProgram executes a program and
 * collects its output through a pipe, while the two child classes fork without exec and keep the
 * child blocked on a pipe read. Closing the parent's write end is the release signal: the child
 * sees end of input and exits. Reaping comes after the release, since waiting for a child that is
 * still blocked would hang.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/Eventually.h"

extern char** environ;

namespace TestSupport {

namespace {

// The pointers lead into the strings' own buffers, so the vector must outlive them and stay
// unmodified. The closing null is the end mark that exec expects.
std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> OwnEnvironment()
{
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
    return env;
}

}  // namespace

std::vector<std::string> EnvironmentWithout(const std::string& name)
{
    // The "=" makes the match exact: removing "PATH" leaves an entry such as "PATH_X=1" alone.
    const std::string prefix = name + "=";
    std::vector<std::string> env;
    for (const std::string& entry : OwnEnvironment()) {
        if (entry.compare(0, prefix.size(), prefix) != 0) env.push_back(entry);
    }
    return env;
}

int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* output,
               bool quiet)
{
    if (argv.empty()) return -1;
    // The copies and pointer arrays are built before the fork because allocating memory in the
    // child is not async-signal-safe.
    std::vector<std::string> argvStrings = argv;
    std::vector<std::string> envStrings = env;
    std::vector<char*> argvPointers = Pointers(argvStrings);
    std::vector<char*> envPointers = Pointers(envStrings);

    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the copy that dup2 puts
    // on stdout does not carry the flag and survives.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(fds[1], STDOUT_FILENO);
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            if (quiet) dup2(devnull, STDERR_FILENO);
        }
        execvpe(argvPointers[0], argvPointers.data(), envPointers.data());
        // Reached only when exec failed. _exit skips the exit handlers and stdio buffers inherited
        // from the parent, which would otherwise run or be flushed twice.
        _exit(127);
    }
    // While the parent held its own write end, the read loop below would never see end of input.
    close(fds[1]);
    std::string captured;
    char buffer[4096];
    // The output is drained before the wait, because a child that fills the pipe blocks until
    // somebody reads.
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n > 0) {
            captured.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (output != nullptr) *output = captured;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // For example, a child killed by SIGKILL (9) gives 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int RunProgram(const std::vector<std::string>& argv, std::string* output, bool quiet)
{
    return RunProgram(argv, OwnEnvironment(), output, quiet);
}

int DeadPid()
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    // Reaping is what frees the pid; until then it would still name a zombie.
    waitpid(child, &status, 0);
    return static_cast<int>(child);
}

namespace {

// Reads one byte, retrying interrupted reads; returns at the end of input.
void AwaitByteOrEnd(int fd)
{
    char byte;
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

// Storing -1 makes a second call harmless; the number could by then belong to another open
// descriptor.
void CloseOnce(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// The flag prevents a second wait on a pid that the kernel may have given to another process.
void ReapOnce(int pid, bool& reaped)
{
    if (pid > 0 && !reaped) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        reaped = true;
    }
}

// The state letter of the process's main thread (field 3 of
// /proc/<pid>/stat), or 0 when it cannot be read.
char MainThreadState(int pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << file.rdbuf();
    const std::string stat = text.str();
    // The command name may itself hold spaces and parentheses, so the search is for the last ")".
    // In "7 (a) b) S 1" the state S stands two characters after it.
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Polls until the main thread of pid shows state, up to a generous bound.
bool WaitForMainThreadState(int pid, char state)
{
    return Eventually([&] { return MainThreadState(pid) == state; }, std::chrono::seconds(10));
}

}  // namespace

// Two pipes are used: pipe_ holds the child until release, and ready reports that its name is set.
// Nothing is written to either one; closing the write end is the message.
HeldChild::HeldChild(const char* comm)
{
    int ready[2];
    if (::pipe(pipe_) != 0) {
        return;
    }
    if (::pipe(ready) != 0) {
        CloseOnce(pipe_[0]);
        CloseOnce(pipe_[1]);
        return;
    }
    pid_ = ::fork();
    // The child first closes its inherited copy of the write end, since its own open copy would
    // keep its read from ever ending.
    if (pid_ == 0) {
        ::close(pipe_[1]);
        if (comm != nullptr) {
            ::prctl(PR_SET_NAME, comm, 0, 0, 0);
        }
        ::close(ready[1]);  // tells the parent the name is set
        AwaitByteOrEnd(pipe_[0]);
        ::_exit(0);
    }
    CloseOnce(pipe_[0]);
    ::close(ready[1]);
    // Returns once the child has closed its end of ready or has died, so the constructor cannot
    // wait on a dead child.
    if (pid_ > 0) {
        AwaitByteOrEnd(ready[0]);
    }
    ::close(ready[0]);
}

HeldChild::~HeldChild()
{
    Release();
    Reap();
}

bool HeldChild::EndWithoutReaping()
{
    Release();
    siginfo_t info{};
    // WNOWAIT leaves the child as a zombie, so its pid stays taken until Reap.
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
}

void HeldChild::Reap()
{
    Release();
    ReapOnce(pid_, reaped_);
}

void HeldChild::Release()
{
    CloseOnce(pipe_[1]);
}

// The second thread is started in the child, after the fork, because fork copies only the calling
// thread. It reads the child's own copy of pipe_.
MainThreadExitedChild::MainThreadExitedChild()
{
    if (::pipe(pipe_) != 0) {
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(pipe_[1]);
        pthread_t second;
        if (::pthread_create(&second, nullptr, &Waiter, &pipe_[0]) != 0) {
            ::_exit(1);
        }
        // The exit system call ends the calling thread alone, as
        // pthread_exit does, without unwinding through the test's frames.
        ::syscall(SYS_exit, 0);
    }
    CloseOnce(pipe_[0]);
}

MainThreadExitedChild::~MainThreadExitedChild()
{
    Release();
    Reap();
}

bool MainThreadExitedChild::WaitForMainThreadExit()
{
    return pid_ > 0 && WaitForMainThreadState(pid_, 'Z');
}

void MainThreadExitedChild::Release()
{
    CloseOnce(pipe_[1]);
}

// The wait ends only when the last thread is gone, so the second thread has to be released first.
void MainThreadExitedChild::Reap()
{
    Release();
    ReapOnce(pid_, reaped_);
}

void* MainThreadExitedChild::Waiter(void* arg)
{
    // The _exit that follows ends the whole process, unlike the raw exit call that ended the main
    // thread alone.
    AwaitByteOrEnd(*static_cast<int*>(arg));
    ::_exit(0);
}

}  // namespace TestSupport
