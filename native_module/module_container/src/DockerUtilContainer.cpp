#include "DockerUtilContainer.h"

#include <json/value.h>

#include "DockerUtilArrays.h"
#include "DockerUtilHostConfig.h"
#include "DockerUtilImage.h"
#include "DockerUtilLabels.h"
#include "DockerUtilNetwork.h"
#include "DockerUtilPosture.h"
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
    GetContainerImageInfo(client, document, info);
    return true;
}

void MapContainerDocument(const Json::Value& document, const std::string& id, Engine::ContainerInfo& info)
{
    info.containerId = id;

    info.name = SDK::JsonUtils::GetStringValue(document, "Name", "");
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

    {
        // The sections copied out of the document here are released at the
        // end of this block.
        Json::Value hostConfig;
        Json::Value graphDriver;
        Json::Value networkSettings;
        SDK::JsonUtils::GetSubobjectValue(document, "HostConfig", hostConfig);
        SDK::JsonUtils::GetSubobjectValue(document, "GraphDriver", graphDriver);
        SDK::JsonUtils::GetSubobjectValue(document, "NetworkSettings", networkSettings);
        GetContainerHostConfig(hostConfig, info);
        GetContainerNetworkSettings(networkSettings, info);
        // Reads the storage driver set above.
        GetContainerRootFs(graphDriver, info);

        Json::Value config;
        if (SDK::JsonUtils::GetSubobjectValue(document, "Config", config)) {
            AppendArrayTexts(config, "Entrypoint", info.entrypoint);
        }

        Json::Value state;
        SDK::JsonUtils::GetSubobjectValue(document, "State", state);
        info.running = SDK::JsonUtils::GetBoolValue(state, "Running", true);
        const Json::Value mainPid = state.isObject() ? state.get("Pid", Json::Value()) : Json::Value();
        info.mainPid = mainPid.isInt() && mainPid.asInt() > 0 ? mainPid.asInt() : 0;
    }

    // Labels, posture and state, read in place from the document.
    const Json::Value& config = MemberOrNull(document, "Config");
    GetContainerLabels(config, info);
    GetContainerPosture(document, config, MemberOrNull(document, "HostConfig"), info);
    GetContainerState(document, MemberOrNull(document, "State"), info);
}

void GetContainerList(SDK::DockerClient& client, std::vector<std::string>& ids)
{
    Json::Value list;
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
