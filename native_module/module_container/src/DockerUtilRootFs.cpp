#include "DockerUtilRootFs.h"

#include <vector>

#include "ModuleLog.h"
#include "sdk/FileUtils.h"
#include "sdk/JsonUtils.h"
#include "sdk/StrUtils.h"

namespace DockerUtil {

namespace {

// The engine's data root; the layer database and the mount bases lie below it.
const char* const kDevicemapperMnt = "/var/lib/docker/devicemapper/mnt/";
const char* const kRootfsSuffix = "/rootfs";
// The most a mount-id file may hold; the file holds one id.
const std::size_t kMountIdLimit = 10485760;

// A text that stays one path component: it cannot climb out of the folder it
// is joined to. Container ids and mount ids never hold "/" or NUL.
bool IsSinglePathComponent(const std::string& text)
{
    return text != "." && text != ".." && text.find('/') == std::string::npos && text.find('\0') == std::string::npos;
}

}  // namespace

void GetContainerRootFs(const Json::Value& graphDriver, Engine::ContainerInfo& info)
{
    Json::Value data;
    if (!SDK::JsonUtils::GetSubobjectValue(graphDriver, "Data", data)) {
        CONTAINER_LOG_INFO("Get container data failed");
        return;
    }
    const std::string& driver = info.storageDriver;
    if (driver == "overlay" || driver == "overlay2") {
        info.rootfs = SDK::JsonUtils::GetStringValue(data, "MergedDir", "");
        return;
    }
    if (driver == "devicemapper") {
        std::vector<std::string> pieces;
        SDK::StrUtils::Split(SDK::JsonUtils::GetStringValue(data, "DeviceName", ""), "-", pieces);
        if (!pieces.empty()) {
            info.rootfs = kDevicemapperMnt + pieces.back() + kRootfsSuffix;
        }
    }
}

bool GetRootfsPath(const std::string& containerId, const std::string& driver, std::string& rootfs)
{
    if (!rootfs.empty()) {
        return true;
    }
    // The id and the mount id both become parts of host paths; neither may
    // lead outside the engine's folders.
    if (containerId.empty() || !IsSinglePathComponent(containerId)) {
        return false;
    }
    // The containerd image store mounts the root file system at a path made
    // of the container id alone; there is no mount-id file to read.
    if (driver == "overlayfs") {
        rootfs = "/var/lib/docker/rootfs/overlayfs/" + containerId;
        return true;
    }
    const char* prefix = nullptr;
    const char* base = nullptr;
    const char* suffix = "";
    if (driver == "devicemapper") {
        prefix = "/var/lib/docker/image/devicemapper/layerdb/mounts/";
        base = kDevicemapperMnt;
        suffix = kRootfsSuffix;
    } else if (driver == "aufs") {
        prefix = "/var/lib/docker/image/aufs/layerdb/mounts/";
        base = "/var/lib/docker/aufs/mnt/";
    } else if (driver == "overlay2") {
        prefix = "/var/lib/docker/image/overlay2/layerdb/mounts/";
        base = "/var/lib/docker/overlay2/";
        suffix = "/merged";
    } else {
        return false;
    }
    const std::string file = std::string(prefix) + containerId + "/mount-id";
    std::string content;
    if (SDK::FileUtils::ReadFile(file, content, kMountIdLimit) != 0 || !IsSinglePathComponent(content)) {
        return false;
    }
    rootfs = base + content + suffix;
    return true;
}

}  // namespace DockerUtil
