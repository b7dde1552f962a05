#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "ContainerCache.h"
#include "DockerUtilLabels.h"
#include "ProcessTable.h"

namespace Poco::Util {
class AbstractConfiguration;
}

namespace Engine {

// The module's settings: what the application's configuration says under
// "container_module." (the host loads it from its --config file), read once
// when the collection task starts. A key that is absent keeps its default; a
// value that is not a whole number within its bounds is refused with a
// warning naming the key, the value and the bounds, and the default is kept;
// a key the module does not know is warned about once per reading. Without
// any such key the settings are the defaults, so the module behaves as it
// always has.
struct ModuleSettings {
    static constexpr const char* kPrefix = "container_module";
    static constexpr const char* kCacheCapacityKey = "container_module.cache_capacity";
    static constexpr const char* kLabelsMaxKey = "container_module.labels_max";
    static constexpr const char* kLabelValueMaxBytesKey = "container_module.label_value_max_bytes";
    static constexpr const char* kDockerSocketKey = "container_module.docker_socket";
    static constexpr const char* kPodmanSocketKey = "container_module.podman_socket";
    static constexpr const char* kContainerdSocketKey = "container_module.containerd_socket";
    static constexpr const char* kContainerdNamespacesKey = "container_module.containerd_namespaces";
    static constexpr const char* kProcessTableLimitKey = ProcessTable::kLimitSetting;

    // Bounds of the accepted values, both ends included. The cache must take
    // at least one container; the upper bounds keep a mistyped figure from
    // letting the cache, the records or the lines grow without measure.
    static constexpr std::size_t kMinCacheCapacity = 1;
    static constexpr std::size_t kMaxCacheCapacity = 4096;
    static constexpr std::size_t kMaxLabels = 4096;
    static constexpr std::size_t kMaxLabelValueBytes = 65536;
    static constexpr std::size_t kMinProcessTableLimit = 1;
    static constexpr std::size_t kMaxProcessTableLimit = 1048576;

    // Containers Init and AddContainer admit (parents of mode resolution
    // come on top).
    std::size_t cacheCapacity = ContainerCache::kCapacity;
    // The bounds of the labels every inspection keeps (0 labels keeps none,
    // 0 bytes keeps every value empty).
    DockerUtil::LabelLimits labelLimits;
    // The entries up to which the process table admits a new process.
    std::size_t processTableLimit = ProcessTable::kDefaultLimit;
    // The socket of each engine when a setting names one: an absolute path
    // or a unix:// URL (stored as the path), blanks around it allowed; an
    // empty value turns the engine off (stored as ""). Without the key (or
    // with a refused value) the engine is found as its own tools find it.
    std::optional<std::string> dockerSocket;
    std::optional<std::string> podmanSocket;
    std::optional<std::string> containerdSocket;
    // containerd's namespaces to watch, comma-separated as written; absent or
    // naming none: every namespace but "moby" (never watched: Docker's).
    std::optional<std::string> containerdNamespaces;

    // The settings config holds under "container_module.", logging every
    // refused value and every unknown key (warning priority) and, at debug
    // priority, the settings in force. Never throws.
    static ModuleSettings Read(const Poco::Util::AbstractConfiguration& config);
    // Read() of the application's configuration; the defaults, without a
    // line, when no application (Framework::Engine) exists.
    static ModuleSettings FromApplication();
};

}  // namespace Engine
