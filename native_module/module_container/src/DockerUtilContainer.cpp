/*
 * Builds one container record from the engine's inspect document and lists containers and the
 * engine version. GetContainerInfo fetches the document, MapContainerDocument fills the record
 * from it section by section without further requests, and the image step then asks the engine
 * about the image. The record passes by reference through every step, so steps may read what
 * earlier ones stored.
 */
#include "DockerUtilContainer.h"

#include <json/value.h>

#include "DockerUtilArrays.h"
#include "DockerUtilBounds.h"
#include "DockerUtilHostConfig.h"
#include "DockerUtilImage.h"
#include "DockerUtilLabels.h"
#include "DockerUtilNetwork.h"
#include "DockerUtilPosture.h"
#include "DockerUtilResources.h"
#include "DockerUtilRootFs.h"
#include "DockerUtilState.h"
#include "ModuleLog.h"
#include "sdk/DockerClient.h"
#include "sdk/JsonUtils.h"
#include "sdk/StrUtils.h"

namespace DockerUtil {

bool GetContainerInfo(SDK::DockerClient& client, const std::string& id, Engine::ContainerInfo& info)
{
    Json::Value document;
    if (!client.InspectContainer(id, document)) {
        CONTAINER_LOG_DEBUG("docker inspect container %s failed", id);
        return false;
    }
    MapContainerDocument(document, id, info);
    // No result comes back from the image step, so a container whose image cannot be inspected
    // still counts as read.
    GetContainerImageInfo(client, document, info);
    return true;
}

void MapContainerDocument(const Json::Value& document, const std::string& id, Engine::ContainerInfo& info)
{
    info.containerId = id;

    info.name = SDK::JsonUtils::GetStringValue(document, "Name", "");
    // The slash becomes a space that Trim then removes: "/web" turns into " web" and then "web".
    // Just the first character is replaced, and the empty check comes first because name[0] is
    // read.
    if (!info.name.empty() && info.name[0] == '/') {
        info.name[0] = ' ';
        SDK::StrUtils::Trim(info.name);
    }

    info.path = SDK::JsonUtils::GetStringValue(document, "Path", "");
    AppendArrayTexts(document, "Args", info.args);
    info.storageDriver = SDK::JsonUtils::GetStringValue(document, "Driver", "");

    GetContainerMounts(document, info);
    info.hostsPath = SDK::JsonUtils::GetStringValue(document, "HostsPath", "");
    info.hostnamePath = SDK::JsonUtils::GetStringValue(document, "HostnamePath", "");
    info.resolvConfPath = SDK::JsonUtils::GetStringValue(document, "ResolvConfPath", "");

    // The sections are read in place: an object member as it stands, any
    // other value as null, as a copy of the sub-object would give them.
    const Json::Value& hostConfig = ObjectOrNull(document, "HostConfig");
    const Json::Value& networkSettings = ObjectOrNull(document, "NetworkSettings");
    GetContainerHostConfig(hostConfig, info);
    GetContainerNetworkSettings(networkSettings, info);
    // Reads the storage driver set above.
    GetContainerRootFs(ObjectOrNull(document, "GraphDriver"), info);

    const Json::Value& config = ObjectOrNull(document, "Config");
    AppendArrayTexts(config, "Entrypoint", info.entrypoint);

    const Json::Value& state = ObjectOrNull(document, "State");
    // A missing "State" reads as null here, so the fallback reports the container as running.
    info.running = SDK::JsonUtils::GetBoolValue(state, "Running", true);
    const Json::Value& mainPid = MemberOrNull(state, "Pid");
    // The type is tested before asInt, which throws for values it cannot convert. 4242 is kept;
    // -1, the text "4242" and a missing "Pid" all give 0, so 0 means no known process.
    info.mainPid = mainPid.isInt() && mainPid.asInt() > 0 ? mainPid.asInt() : 0;

    GetContainerLabels(config, info);
    GetContainerPosture(document, config, hostConfig, info);
    GetContainerState(document, state, info);
    GetContainerNetworks(networkSettings, config, info);
    GetContainerResources(hostConfig, info);
    info.imageRef = BoundedMember(config, "Image", kMaxLongTextBytes);
}

void GetContainerList(SDK::DockerClient& client, std::vector<std::string>& ids)
{
    Json::Value list;
    // The call's result is not looked at: list starts as null, so a request that fills in nothing
    // stops at the array check.
    client.ListContainers(list);
    if (!list.isArray()) {
        return;
    }
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        ids.push_back(SDK::JsonUtils::GetStringValue(list[i], "Id", ""));
    }
}

std::string GetDockerVersion(SDK::DockerClient& client)
{
    Json::Value version;
    client.GetVersionInfo(version);
    return SDK::JsonUtils::GetStringValue(version, "Version", "");
}

}  // namespace DockerUtil
