#include "support/RealEngine.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "sdk/StrUtils.h"
#include "support/ChildProcess.h"

namespace TestSupport {

namespace {

// The environment of the docker CLI: ours, with DOCKER_HOST pinned to the real
// engine (tests point DOCKER_HOST at fake engines while they run).
std::vector<std::string> CliEnvironment()
{
    std::vector<std::string> env = EnvironmentWithout("DOCKER_HOST");
    env.push_back(std::string("DOCKER_HOST=unix://") + RealEngine::kSocket);
    return env;
}

// The docker CLI without a shell; stdout captured and trimmed, stderr kept or
// dropped.
int RunDocker(const std::vector<std::string>& args, std::string* output, bool quiet)
{
    std::vector<std::string> argv{"docker"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string captured;
    const int status = RunProgram(argv, CliEnvironment(), &captured, quiet);
    if (output != nullptr) {
        SDK::StrUtils::Trim(captured);
        *output = std::move(captured);
    }
    return status;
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
