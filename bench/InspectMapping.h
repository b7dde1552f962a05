#pragma once

// The mapping of an inspect document into a record, without the engine: the
// steps of DockerUtil::GetContainerInfo that read the container document,
// and the whole inspection from documents in memory, each once as it was
// before the record had labels, digest, posture and state, and once with
// those sections as well. Shared by DockerUtilBench and BenchTableBench,
// which compare the two; both check first that the mapping with the
// sections gives the record GetContainerInfo gives (MatchesInspection).
// MemoryClient serves them the documents without the engine.
#include <string>
#include <utility>

#include <json/value.h>

#include "DockerUtil.h"
#include "DockerUtilArrays.h"
#include "sdk/DockerClient.h"
#include "sdk/JsonUtils.h"
#include "sdk/StrUtils.h"
#include "support/RecordDump.h"

namespace BenchMapping {

// A client that answers every inspection from the documents it was given,
// without any transport.
class MemoryClient : public SDK::DockerClient {
public:
    MemoryClient(Json::Value container, Json::Value image)
        : SDK::DockerClient("/nonexistent/docker.sock"), container_(std::move(container)), image_(std::move(image))
    {
    }
    bool InspectContainer(const std::string&, Json::Value& document) override
    {
        document = container_;
        return true;
    }
    bool InspectImage(const std::string&, Json::Value& document) override
    {
        document = image_;
        return true;
    }

private:
    Json::Value container_;
    Json::Value image_;
};

// Every document step of GetContainerInfo in its order; of the image step
// only the image id taken from the document (the image document is not
// read). With withRecordMembers false the labels, posture and state
// sections are left out: the mapping as it was before the record had them.
inline void MapDocument(const Json::Value& document, const std::string& id, Engine::ContainerInfo& info,
                        bool withRecordMembers)
{
    info.containerId = id;
    info.name = SDK::JsonUtils::GetStringValue(document, "Name", "");
    if (!info.name.empty() && info.name[0] == '/') {
        info.name[0] = ' ';
        SDK::StrUtils::Trim(info.name);
    }
    info.imageId = SDK::JsonUtils::GetStringValue(document, "Image", "");
    info.path = SDK::JsonUtils::GetStringValue(document, "Path", "");
    DockerUtil::AppendArrayTexts(document, "Args", info.args);
    info.storageDriver = SDK::JsonUtils::GetStringValue(document, "Driver", "");
    DockerUtil::GetContainerMounts(document, info);
    {
        Json::Value hostConfig;
        Json::Value graphDriver;
        Json::Value networkSettings;
        SDK::JsonUtils::GetSubobjectValue(document, "HostConfig", hostConfig);
        SDK::JsonUtils::GetSubobjectValue(document, "GraphDriver", graphDriver);
        SDK::JsonUtils::GetSubobjectValue(document, "NetworkSettings", networkSettings);
        DockerUtil::GetContainerHostConfig(hostConfig, info);
        DockerUtil::GetContainerNetworkSettings(networkSettings, info);
        DockerUtil::GetContainerRootFs(graphDriver, info);
        Json::Value config;
        if (SDK::JsonUtils::GetSubobjectValue(document, "Config", config)) {
            DockerUtil::AppendArrayTexts(config, "Entrypoint", info.entrypoint);
        }
        Json::Value state;
        SDK::JsonUtils::GetSubobjectValue(document, "State", state);
        info.running = SDK::JsonUtils::GetBoolValue(state, "Running", true);
        const Json::Value mainPid = state.isObject() ? state.get("Pid", Json::Value()) : Json::Value();
        info.mainPid = mainPid.isInt() && mainPid.asInt() > 0 ? mainPid.asInt() : 0;
    }
    if (withRecordMembers) {
        const Json::Value& config = DockerUtil::MemberOrNull(document, "Config");
        DockerUtil::GetContainerLabels(config, info);
        DockerUtil::GetContainerPosture(document, config, DockerUtil::MemberOrNull(document, "HostConfig"), info);
        DockerUtil::GetContainerState(document, DockerUtil::MemberOrNull(document, "State"), info);
    }
}

// The whole inspection as GetContainerInfo runs it on the documents client
// hands back: the copy of the container document, the mapping and the image
// step. The image step (two image inspections) is the same in both forms;
// it includes the digest, one member read of a document it holds anyway.
inline bool InspectFromMemory(SDK::DockerClient& client, const std::string& id, Engine::ContainerInfo& info,
                              bool withRecordMembers)
{
    Json::Value document;
    if (!client.InspectContainer(id, document)) {
        return false;
    }
    MapDocument(document, id, info, withRecordMembers);
    DockerUtil::GetContainerImageInfo(client, document, info);
    return true;
}

// True when the mapping with the sections, alone and within the whole
// inspection, gives the very record GetContainerInfo gives from client: the
// benchmarks measure what the module runs.
inline bool MatchesInspection(SDK::DockerClient& client, const Json::Value& document, const std::string& id)
{
    Engine::ContainerInfo inspected;
    Engine::ContainerInfo whole;
    if (!DockerUtil::GetContainerInfo(client, id, inspected) || !InspectFromMemory(client, id, whole, true)) {
        return false;
    }
    Engine::ContainerInfo mapped;
    MapDocument(document, id, mapped, true);
    // The mapping alone has no image step: it keeps the document's image id
    // and no image members.
    Engine::ContainerInfo expected = inspected;
    expected.imageId = SDK::JsonUtils::GetStringValue(document, "Image", "");
    expected.imageName.clear();
    expected.imageCmd.clear();
    expected.imageEntrypoint.clear();
    expected.imageDigest.clear();
    return TestSupport::Dump(whole) == TestSupport::Dump(inspected) &&
           TestSupport::Dump(mapped) == TestSupport::Dump(expected) && !mapped.labels.empty();
}

}  // namespace BenchMapping
