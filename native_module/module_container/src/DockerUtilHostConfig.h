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
// Appends the elements of "SecurityOpt" to securityOpt, each with its name
// lower-cased (LowerOptionName) and its value as the engine wrote it: a
// seccomp profile or an SELinux label keeps its case. Nothing when it is not
// an array; an element that is no text adds an empty string.
void GetSecurityOpt(const Json::Value& hostConfig, Engine::ContainerInfo& info);
// Lower-cases the ASCII letters of option's name: everything before the
// first "=" or ":" ("Label=type:Container_T" becomes
// "label=type:Container_T"), the whole option when it has neither.
void LowerOptionName(std::string& option);
// Splits "PidMode", "IpcMode" and "NetworkMode" into each mode or its
// parent. Modes are kept as written: the cache lower-cases and resolves them.
void GetHostModes(const Json::Value& hostConfig, Engine::ContainerInfo& info);
// "container:" followed by a reference sets parent to the trimmed reference
// and leaves mode alone; any other value, an empty one or one with a second
// ":" included, becomes mode whole and leaves parent alone.
void GetModeOrParent(const std::string& value, std::string& mode, std::string& parent);
// Appends every element of the document's "Mounts" that has both a "Source"
// and a "Destination" to mounts; the others (a volume the engine has not
// made yet) are skipped, except a "tmpfs" one, which goes to tmpfsMounts
// (without options). The mode is kept as the engine wrote it (Podman leaves
// it empty); rw is "RW", and only when "RW" is missing is it false for a mode
// holding the option "ro" and true otherwise; type, name and propagation
// come from "Type", "Name" and "Propagation", cut to kMaxShortTextBytes.
// Then each key of "HostConfig"."Tmpfs" (in name order) with its options
// (cut to kMaxLongTextBytes) goes to tmpfsMounts. tmpfsMounts keeps the
// first kMaxTmpfsMounts, each destination cut to kMaxLongTextBytes.
void GetContainerMounts(const Json::Value& document, Engine::ContainerInfo& info);

}  // namespace DockerUtil
