/*
 * Copies a container's security settings from the parsed inspect document into info. Plain members
 * are overwritten, while capDrop and the two device lists are appended to, so a second call on the
 * same record would repeat their entries.
 */
#include "DockerUtilPosture.h"

#include "DockerUtilArrays.h"
#include "DockerUtilBounds.h"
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
    // This ends the whole function, so a member filled below the loop would be skipped for a
    // container without a device array.
    if (!devices.isArray()) {
        return;
    }
    for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
        const Json::Value& device = devices[i];
        std::string path = SDK::JsonUtils::GetStringValue(device, "PathOnHost", "");
        // An entry without a host path enters neither list and uses up no place under the cap.
        if (path.empty()) {
            continue;
        }
        // Past the cap only the mapping is dropped; devices still gets the path, uncut, and so can
        // be the longer list.
        if (info.deviceMappings.size() < kMaxDeviceMappings) {
            info.deviceMappings.push_back(
                Engine::DeviceMapping{BoundedMember(device, "PathOnHost", kMaxLongTextBytes),
                                      BoundedMember(device, "PathInContainer", kMaxLongTextBytes),
                                      BoundedMember(device, "CgroupPermissions", kMaxShortTextBytes)});
        }
        info.devices.push_back(std::move(path));
    }
}

}  // namespace DockerUtil
