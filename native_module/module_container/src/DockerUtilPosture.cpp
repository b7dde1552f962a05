#include "DockerUtilPosture.h"

#include "DockerUtilArrays.h"
#include "sdk/JsonUtils.h"

namespace DockerUtil {

void GetContainerPosture(const Json::Value& document, const Json::Value& config, const Json::Value& hostConfig,
                         Engine::ContainerInfo& info)
{
    info.user = SDK::JsonUtils::GetStringValue(config, "User", "");
    info.appArmorProfile = SDK::JsonUtils::GetStringValue(document, "AppArmorProfile", "");

    info.readonlyRootfs = SDK::JsonUtils::GetBoolValue(hostConfig, "ReadonlyRootfs", false);
    AppendLowerArrayTexts(hostConfig, "CapDrop", info.capDrop);
    info.usernsMode = SDK::JsonUtils::GetStringValue(hostConfig, "UsernsMode", "");
    info.utsMode = SDK::JsonUtils::GetStringValue(hostConfig, "UTSMode", "");
    info.cgroupnsMode = SDK::JsonUtils::GetStringValue(hostConfig, "CgroupnsMode", "");

    const Json::Value& devices = MemberOrNull(hostConfig, "Devices");
    if (!devices.isArray()) {
        return;
    }
    for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
        std::string path = SDK::JsonUtils::GetStringValue(devices[i], "PathOnHost", "");
        if (!path.empty()) {
            info.devices.push_back(std::move(path));
        }
    }
}

}  // namespace DockerUtil
