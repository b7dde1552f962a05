#pragma once

#include <string>

#include <json/value.h>

#include "ContainerInfo.h"

// The host configuration ("HostConfig": privileges, capabilities, security
// options, namespace modes) and the mount list of the inspect document.
namespace DockerUtil {

// The whole host-configuration step: capabilities, security options, the
// two flags and the three namespace modes. A missing "HostConfig" (a null
// value) leaves both lists and every mode empty and makes both flags true,
// since "Privileged" and "PublishAllPorts" fall back to true.
void GetContainerHostConfig(const Json::Value& hostConfig, Engine::ContainerInfo& info);
// Appends the lower-cased elements of "CapAdd" to capAdd; nothing when it is
// not an array.
void GetCapabilities(const Json::Value& hostConfig, Engine::ContainerInfo& info);
// Appends the lower-cased elements of "SecurityOpt" to securityOpt; nothing
// when it is not an array.
void GetSecurityOpt(const Json::Value& hostConfig, Engine::ContainerInfo& info);
// Splits "PidMode", "IpcMode" and "NetworkMode" into each mode or its
// parent. Modes are kept as written: the cache lower-cases and resolves them.
void GetHostModes(const Json::Value& hostConfig, Engine::ContainerInfo& info);
// "container:" followed by a reference sets parent to the trimmed reference
// and leaves mode alone; any other value, an empty one or one with a second
// ":" included, becomes mode whole and leaves parent alone.
void GetModeOrParent(const std::string& value, std::string& mode, std::string& parent);
// Appends every element of the document's "Mounts" that has both a "Source"
// and a "Destination"; the others (a volume the engine has not made yet)
// are skipped. The mode is kept as the engine wrote it (Podman leaves it
// empty); rw is "RW", and only when "RW" is missing is it false for a mode
// holding the option "ro" and true otherwise.
void GetContainerMounts(const Json::Value& document, Engine::ContainerInfo& info);

}  // namespace DockerUtil
