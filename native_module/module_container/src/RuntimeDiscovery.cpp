/*
 * Resolves a socket for each engine and builds the runtimes to watch. Find drives the rest: it
 * asks the three socket functions, where a given setting wins over the environment or default,
 * then makes Docker, Podman and containerd in that order. The containerd maker is process-wide
 * state and must be registered before Find reads it. No engine is contacted through the runtimes
 * here, so one that is down still gets its object.
 */
#include "RuntimeDiscovery.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "DockerApiRuntime.h"
#include "ModuleLog.h"
#include "sdk/DockerClient.h"
#include "sdk/PodmanClient.h"
#include "sdk/StrUtils.h"

namespace Engine::RuntimeDiscovery {

namespace {

constexpr const char* kUnixScheme = "unix://";
constexpr const char* kDefaultContainerdSocket = "/run/containerd/containerd.sock";

// Atomic because registration and Find may run on different threads; null means that no maker is
// registered.
std::atomic<ContainerdMaker> containerdMaker{nullptr};

// The path of a unix:// URL in the variable, or empty when it is unset,
// empty or of another scheme (logged once per distinct value).
std::string UnixPathOf(const char* variable)
{
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') {
        return std::string();
    }
    const std::string text(value);
    const std::string scheme(kUnixScheme);
    if (text.rfind(scheme, 0) == 0 && text.size() > scheme.size()) {
        return text.substr(scheme.size());
    }
    static std::mutex mutex;
    static std::string reported;
    std::lock_guard<std::mutex> lock(mutex);
    // Find may run repeatedly with the same environment; a text equal to the last one reported is
    // not logged again.
    if (reported != text) {
        reported = text;
        CONTAINER_LOG_WARNING("%s ignored: only unix:// sockets are supported, using the default socket",
                              std::string(variable));
    }
    return std::string();
}

}  // namespace

std::optional<std::string> DockerSocket(const std::optional<std::string>& setting)
{
    if (setting) {
        // A setting that is present but empty turns the engine off, unlike an absent one, which
        // falls through to the lookup below.
        return setting->empty() ? std::nullopt : setting;
    }
    return SDK::DockerClient::DockerSocket();
}

std::optional<std::string> PodmanSocket(const std::optional<std::string>& setting)
{
    if (setting) {
        return setting->empty() ? std::nullopt : setting;
    }
    const std::string fromEnvironment = UnixPathOf("CONTAINER_HOST");
    return fromEnvironment.empty() ? std::string(SDK::PodmanClient::kDefaultPodmanSocket) : fromEnvironment;
}

std::optional<std::string> ContainerdSocket(const std::optional<std::string>& setting)
{
    if (setting) {
        return setting->empty() ? std::nullopt : setting;
    }
    return std::string(kDefaultContainerdSocket);
}

std::vector<std::string> ContainerdNamespaces(const std::optional<std::string>& setting)
{
    std::vector<std::string> namespaces;
    if (!setting) {
        return namespaces;
    }
    std::size_t start = 0;
    // The bound includes size() so that the last name, which has no comma after it, is handled
    // like the others. With "a, ,b" the names cut are "a", a blank that trims to nothing and is
    // dropped, then "b", where the missing comma is clamped to 5; start becomes 6 and the loop
    // ends. After a trailing comma start equals size(), for which substr still gives an empty
    // string.
    while (start <= setting->size()) {
        const std::size_t comma = std::min(setting->find(',', start), setting->size());
        std::string name = setting->substr(start, comma - start);
        SDK::StrUtils::Trim(name);
        if (!name.empty()) {
            namespaces.push_back(std::move(name));
        }
        start = comma + 1;
    }
    return namespaces;
}

void SetContainerdMaker(ContainerdMaker maker)
{
    containerdMaker.store(maker);
}

ContainerdMaker GetContainerdMaker()
{
    return containerdMaker.load();
}

std::vector<std::unique_ptr<ContainerRuntime>> Find(const std::optional<std::string>& dockerSetting,
                                                    const std::optional<std::string>& podmanSetting,
                                                    const std::optional<std::string>& containerdSetting,
                                                    const std::optional<std::string>& namespacesSetting)
{
    std::vector<std::unique_ptr<ContainerRuntime>> runtimes;
    const std::optional<std::string> docker = DockerSocket(dockerSetting);
    const std::optional<std::string> podman = PodmanSocket(podmanSetting);
    // DOCKER_HOST at Podman's socket is how Docker's tools are pointed at
    // Podman: that socket is Podman's, watched once.
    const bool shared = docker && podman && *docker == *podman;
    // The paths are compared as text, so two different spellings of one socket count as two
    // engines.
    if (shared) {
        CONTAINER_LOG_WARNING("the docker socket %s is the podman socket; watching it once, as podman", *docker);
    } else if (docker) {
        runtimes.push_back(std::make_unique<DockerApiRuntime>(ContainerRuntime::Kind::Docker, *docker));
    }
    if (podman) {
        runtimes.push_back(std::make_unique<DockerApiRuntime>(ContainerRuntime::Kind::Podman, *podman));
    }
    const std::optional<std::string> containerd = ContainerdSocket(containerdSetting);
    // Loaded once, so that the null test and the call below use the same pointer even if another
    // thread registers one meanwhile.
    const ContainerdMaker maker = GetContainerdMaker();
    if (containerd && maker != nullptr) {
        // A maker may return null; containerd is then left out, which keeps null entries out of
        // the result.
        if (std::unique_ptr<ContainerRuntime> runtime = maker(*containerd, ContainerdNamespaces(namespacesSetting))) {
            runtimes.push_back(std::move(runtime));
        }
    } else if (containerd && containerdSetting) {
        // Logged only for an explicit setting: the default socket is resolved on every host, and
        // nobody asked for it there.
        CONTAINER_LOG_WARNING("containerd socket %s ignored: this module is built without containerd", *containerd);
    }
    for (const auto& runtime : runtimes) {
        CONTAINER_LOG_DEBUG("engine %s on %s", std::string(runtime->Name()), runtime->Socket());
    }
    return runtimes;
}

}  // namespace Engine::RuntimeDiscovery
