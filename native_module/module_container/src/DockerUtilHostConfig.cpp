#include "DockerUtilHostConfig.h"

#include <algorithm>
#include <vector>

#include "DockerUtilArrays.h"
#include "sdk/JsonUtils.h"
#include "sdk/StrUtils.h"

namespace DockerUtil {

void GetContainerHostConfig(const Json::Value& hostConfig, Engine::ContainerInfo& info)
{
    GetCapabilities(hostConfig, info);
    GetSecurityOpt(hostConfig, info);
    info.privileged = SDK::JsonUtils::GetBoolValue(hostConfig, "Privileged", true);
    info.publishAllPorts = SDK::JsonUtils::GetBoolValue(hostConfig, "PublishAllPorts", true);
    GetHostModes(hostConfig, info);
}

void GetCapabilities(const Json::Value& hostConfig, Engine::ContainerInfo& info)
{
    AppendLowerArrayTexts(hostConfig, "CapAdd", info.capAdd);
}

void GetSecurityOpt(const Json::Value& hostConfig, Engine::ContainerInfo& info)
{
    AppendLowerArrayTexts(hostConfig, "SecurityOpt", info.securityOpt);
}

void GetHostModes(const Json::Value& hostConfig, Engine::ContainerInfo& info)
{
    const std::string pidMode = SDK::JsonUtils::GetStringValue(hostConfig, "PidMode", "");
    const std::string ipcMode = SDK::JsonUtils::GetStringValue(hostConfig, "IpcMode", "");
    const std::string networkMode = SDK::JsonUtils::GetStringValue(hostConfig, "NetworkMode", "");
    GetModeOrParent(pidMode, info.pidMode, info.pidParent);
    GetModeOrParent(ipcMode, info.ipcMode, info.ipcParent);
    GetModeOrParent(networkMode, info.networkMode, info.networkParent);
}

void GetModeOrParent(const std::string& value, std::string& mode, std::string& parent)
{
    std::vector<std::string> pieces;
    SDK::StrUtils::Split(value, ":", pieces);
    if (pieces.size() == 2 && pieces[0] == "container") {
        std::string reference = pieces[1];
        SDK::StrUtils::Trim(reference);
        parent = reference;
        return;
    }
    mode = value;
}

namespace {

// True when a mount's mode (comma-separated options as Docker writes them,
// "ro,Z") holds "ro". Only consulted when "RW" is missing: "RW" is what both
// engines fill reliably, while Podman leaves the mode empty even for a
// read-only mount.
bool ModeSaysReadOnly(const std::string& mode)
{
    std::size_t start = 0;
    while (start <= mode.size()) {
        const std::size_t end = std::min(mode.find(',', start), mode.size());
        if (mode.compare(start, end - start, "ro") == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

void GetContainerMounts(const Json::Value& document, Engine::ContainerInfo& info)
{
    Json::Value mounts;
    SDK::JsonUtils::GetArrayValue(document, "Mounts", mounts);
    for (Json::ArrayIndex i = 0; i < mounts.size(); ++i) {
        const Json::Value& element = mounts[i];
        Engine::MountPoint mount;
        mount.source = SDK::JsonUtils::GetStringValue(element, "Source", "");
        mount.destination = SDK::JsonUtils::GetStringValue(element, "Destination", "");
        if (mount.source.empty() || mount.destination.empty()) {
            continue;
        }
        mount.mode = SDK::JsonUtils::GetStringValue(element, "Mode", "");
        mount.rw = SDK::JsonUtils::GetBoolValue(element, "RW", !ModeSaysReadOnly(mount.mode));
        info.mounts.push_back(mount);
    }
}

}  // namespace DockerUtil
