#include "support/ChildProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace TestSupport {

namespace {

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
    std::vector<std::string> argvStrings = argv;
    std::vector<std::string> envStrings = env;
    std::vector<char*> argvPointers = Pointers(argvStrings);
    std::vector<char*> envPointers = Pointers(envStrings);

    int fds[2];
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
        _exit(127);
    }
    close(fds[1]);
    std::string captured;
    char buffer[4096];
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
    waitpid(child, &status, 0);
    return static_cast<int>(child);
}

}  // namespace TestSupport
