// The path rules against mounts and a root file system that come from the
// input: the path, the rootfs, then destination/source pairs, separated by
// NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "PathRules.h"

namespace {

bool HasComponent(const std::string& path, const std::string& component)
{
    const std::string inner = "/" + component + "/";
    const std::string tail = "/" + component;
    return path.find(inner) != std::string::npos ||
           (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Engine::PathRules;

    const auto parts = FuzzInput::Parts(data, size, 18);
    const std::string& path = parts[0];
    const std::string rootfs = parts.size() > 1 ? parts[1] : "";
    std::vector<Engine::MountPoint> mounts;
    for (size_t i = 2; i + 1 < parts.size(); i += 2) {
        if (!parts[i].empty() && !parts[i + 1].empty()) {
            mounts.push_back(Engine::MountPoint{parts[i + 1], parts[i], "", true});
        }
    }

    // An absolute path resolves to an absolute path without "." or ".."
    // components, and resolving it again changes nothing.
    const std::string normalized = NormalizeContainerPath(path);
    if (!path.empty() && path[0] == '/') {
        if (normalized.empty() || normalized[0] != '/' || HasComponent(normalized, ".") ||
            HasComponent(normalized, "..") || NormalizeContainerPath(normalized) != normalized) {
            std::abort();
        }
    }

    std::string hostPath;
    if (ToHostPath(path, mounts, rootfs, hostPath) && hostPath.empty() && !path.empty()) {
        // A successful answer for a non-empty path always names a host path.
        std::abort();
    }
    return 0;
}
