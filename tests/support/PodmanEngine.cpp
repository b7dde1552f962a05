/*
 * Runs the podman command line under a fixed configuration and removes what tests made with it.
 * Test commands, the image check and the guard's clean-up go through RunPodman, which takes its
 * environment from CliEnvironment, so they work on the same store.
 */
#include "support/PodmanEngine.h"

#include <mutex>
#include <utility>

#include "sdk/DockerClient.h"
#include "sdk/StrUtils.h"
#include "support/ChildProcess.h"

namespace TestSupport {

namespace {

std::vector<std::string> CliEnvironment()
{
    std::vector<std::string> env = EnvironmentWithout("CONTAINERS_CONF");
    std::vector<std::string> kept;
    // Inherited values are dropped first so that the settings added below do not appear twice.
    // CONTAINER_HOST is not set again, as it could point the CLI at another service.
    for (std::string& entry : env) {
        if (entry.rfind("CONTAINERS_STORAGE_CONF=", 0) != 0 && entry.rfind("CONTAINER_HOST=", 0) != 0) {
            kept.push_back(std::move(entry));
        }
    }
    kept.push_back(std::string("CONTAINERS_CONF=") + PodmanEngine::kContainersConf);
    kept.push_back(std::string("CONTAINERS_STORAGE_CONF=") + PodmanEngine::kStorageConf);
    return kept;
}

int RunPodman(const std::vector<std::string>& args, std::string* output, bool quiet)
{
    std::vector<std::string> argv{"podman"};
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

bool PodmanEngine::Available()
{
    static std::once_flag once;
    static bool available = false;
    // The first answer stands for the whole program, so a service that starts later is not
    // noticed. The image is looked up only if the service has answered.
    std::call_once(once, [] {
        Json::Value version;
        available = SDK::DockerClient(kSocket).GetVersionInfo(version) &&
                    RunPodman({"image", "exists", kImage}, nullptr, true) == 0;
    });
    return available;
}

int PodmanEngine::Podman(const std::vector<std::string>& args, std::string* output)
{
    return RunPodman(args, output, false);
}

PodmanGuard::~PodmanGuard()
{
    // Errors ignored: a container may never have started. Removing a
    // container also tears down what Podman made for it outside its roots
    // (its network namespace, CNI state).
    for (const std::string& name : containers_) {
        // With -t 0 the container is killed at once, without a grace period.
        RunPodman({"rm", "-f", "-t", "0", name}, nullptr, true);
    }
    for (const std::string& name : pods_) {
        RunPodman({"pod", "rm", "-f", "-t", "0", name}, nullptr, true);
    }
}

}  // namespace TestSupport
