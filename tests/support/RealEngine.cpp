#include "support/RealEngine.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace TestSupport {

namespace {

std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The environment of the docker CLI: ours, with DOCKER_HOST pinned to the real
// engine (tests point DOCKER_HOST at fake engines while they run).
std::vector<std::string> CliEnvironment()
{
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "DOCKER_HOST=", 12) != 0) env.emplace_back(*entry);
    }
    env.push_back(std::string("DOCKER_HOST=unix://") + RealEngine::kSocket);
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// fork/exec of docker without a shell; stdout captured, stderr kept or dropped.
int RunDocker(const std::vector<std::string>& args, std::string* output, bool quiet)
{
    std::vector<std::string> argvStrings{"docker"};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = CliEnvironment();
    std::vector<char*> argv = Pointers(argvStrings);
    std::vector<char*> envp = Pointers(envStrings);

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
        execvpe("docker", argv.data(), envp.data());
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
    if (output != nullptr) *output = Trim(captured);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

bool RealEngine::Available()
{
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] {
        available = access(kSocket, F_OK) == 0 &&
                    RunDocker({"image", "inspect", "--format", "{{.Id}}", kImage}, nullptr, true) == 0;
    });
    return available;
}

int RealEngine::Docker(const std::vector<std::string>& args, std::string* output)
{
    return RunDocker(args, output, false);
}

std::string RealEngine::UniqueName(const std::string& stem)
{
    static std::atomic<unsigned> counter{0};
    return "cmtest-" + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

bool RealEngine::RequiredByEnvironment()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

ContainerGuard::~ContainerGuard()
{
    for (const std::string& name : names_) {
        RunDocker({"rm", "-f", name}, nullptr, true);  // errors ignored: it may never have started
    }
}

}  // namespace TestSupport
