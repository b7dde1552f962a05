#pragma once

#include <string>
#include <vector>

#include <Poco/Format.h>
#include <Poco/Message.h>
#include <json/value.h>

#include "ContainerInfo.h"

namespace Poco {
class Logger;
}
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

// The module's logger ("container_module"), or null while the registry has
// none. The first successful answer is kept; a null one is asked again.
Poco::Logger* GetLoggerPtr();
// True when the logger exists and its level admits priority.
bool IsLogEnabled(Poco::Message::Priority priority);
// Passes one message to the logger with the source file's base name and the
// line; swallows anything the logger throws.
void WriteLog(Poco::Message::Priority priority, const std::string& text, const char* sourceFile, int line);

// The text of one log line: a lone text is taken as it is (Poco::format
// needs at least one value), otherwise Poco::format fills the placeholders.
inline std::string FormatLog(const std::string& text)
{
    return text;
}
template <typename T, typename... Rest>
std::string FormatLog(const std::string& format, const T& first, const Rest&... rest)
{
    return Poco::format(format, first, rest...);
}

}  // namespace DockerUtil

// Logs through the module logger. The level is checked before the text is
// formatted; "%s" takes std::string, "%d" takes int. Formatting or logging
// failures are swallowed.
#define CONTAINER_LOG(priority, ...)                                                                    \
    do {                                                                                                \
        if (DockerUtil::IsLogEnabled(priority)) {                                                       \
            try {                                                                                       \
                DockerUtil::WriteLog(priority, DockerUtil::FormatLog(__VA_ARGS__), __FILE__, __LINE__); \
            } catch (...) {                                                                             \
            }                                                                                           \
        }                                                                                               \
    } while (0)

#define CONTAINER_LOG_DEBUG(...) CONTAINER_LOG(Poco::Message::PRIO_DEBUG, __VA_ARGS__)
#define CONTAINER_LOG_INFO(...) CONTAINER_LOG(Poco::Message::PRIO_INFORMATION, __VA_ARGS__)
#define CONTAINER_LOG_WARNING(...) CONTAINER_LOG(Poco::Message::PRIO_WARNING, __VA_ARGS__)
