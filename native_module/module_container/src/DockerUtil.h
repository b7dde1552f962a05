#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "ContainerInfo.h"

namespace SDK {
class DockerClient;
}

// Engine documents into container records. Only the functions that take a
// client talk to the engine; the others read one section of a document.
namespace DockerUtil {

bool GetContainerInfo(SDK::DockerClient& client, const std::string& id, Engine::ContainerInfo& info);
void GetContainerList(SDK::DockerClient& client, std::vector<std::string>& ids);
std::string GetDockerVersion(SDK::DockerClient& client);

void GetContainerRootFs(const Json::Value& graphDriver, Engine::ContainerInfo& info);
bool GetRootfsPath(const std::string& containerId, const std::string& driver, std::string& rootfs);

void GetContainerHostConfig(const Json::Value& hostConfig, Engine::ContainerInfo& info);
void GetCapabilities(const Json::Value& hostConfig, Engine::ContainerInfo& info);
void GetSecurityOpt(const Json::Value& hostConfig, Engine::ContainerInfo& info);
void GetHostModes(const Json::Value& hostConfig, Engine::ContainerInfo& info);
void GetModeOrParent(const std::string& value, std::string& mode, std::string& parent);
void GetContainerMounts(const Json::Value& document, Engine::ContainerInfo& info);

void GetContainerNetworkSettings(const Json::Value& networkSettings, Engine::ContainerInfo& info);
void GeneratePortInfo(Engine::ContainerInfo& info, const Json::Value& ports, const std::string& key);
// The strict decimal rules of port numbers; false when the text breaks them.
bool ParseUnsignedPort(const std::string& text, uint32_t& value);
bool ParseSignedPort(const std::string& text, int32_t& value);

void GetContainerImageInfo(SDK::DockerClient& client, const Json::Value& document, Engine::ContainerInfo& info);
bool FillImageInfo(SDK::DockerClient& client, Engine::ContainerInfo& info);
std::string GetImageName(SDK::DockerClient& client, const std::string& reference);
std::string GetImageId(SDK::DockerClient& client, const std::string& reference);
bool IsImageID(std::string reference);

}  // namespace DockerUtil
