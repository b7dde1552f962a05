// Path queries against a cached container whose mounts and root file system
// come from the input: the path, the rootfs, then destination/source pairs,
// separated by NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ContainerTask.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Engine::ContainerTask* task = new Engine::ContainerTask();

    const auto parts = FuzzInput::Parts(data, size, 18);
    auto info = std::make_shared<Engine::ContainerInfo>();
    info->containerId = "fuzzed";
    info->name = "fuzzed";
    info->rootfs = parts.size() > 1 ? parts[1] : "";
    for (size_t i = 2; i + 1 < parts.size(); i += 2) {
        if (!parts[i].empty() && !parts[i + 1].empty()) {
            info->mounts.push_back(Engine::MountPoint{parts[i + 1], parts[i], "", true});
        }
    }
    task->cache.containers["fuzzed"] = info;

    std::string hostPath, name, imageName, imageId;
    if (task->GetPathInContainer(parts[0], "fuzzed", hostPath, name, imageName, imageId) && hostPath.empty() &&
        !parts[0].empty()) {
        // A successful answer for a non-empty path always names a host path.
        std::abort();
    }
    task->cache.containers.clear();
    return 0;
}
