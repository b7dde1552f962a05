#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include "ContainerInfo.h"

// The network settings of the inspect document: the network namespace's path
// ("SandboxKey") and the port table ("Ports") with its host bindings.
namespace DockerUtil {

// Appends the entries of every key of "Ports", in sorted byte order of the
// keys (so 443/tcp comes before 80/tcp), and sets sandboxKey. A missing or
// malformed section adds nothing.
void GetContainerNetworkSettings(const Json::Value& networkSettings, Engine::ContainerInfo& info);
// Appends the entries of one key ("80/tcp"): one per host binding, with its
// "HostIp" (cut to kMaxShortTextBytes), and one with host port -1 and no
// address when the key has no bindings. A key that is not a port
// number and a protocol adds nothing and logs "Get local port by json
// failed! Key = {%s}"; a host port that breaks the signed rule becomes -1.
void GeneratePortInfo(Engine::ContainerInfo& info, const Json::Value& ports, const std::string& key);
// Sets hostname ("Hostname" of config, the document's "Config") and appends
// the first kMaxNetworks members of "Networks" of networkSettings (the
// document's "NetworkSettings"), in name order, each with its "IPAddress",
// "GlobalIPv6Address" and "MacAddress"; every text is cut to
// kMaxShortTextBytes. Either section missing or not an object leaves its
// members empty; a network that is not an object keeps its name alone.
void GetContainerNetworks(const Json::Value& networkSettings, const Json::Value& config, Engine::ContainerInfo& info);
// The strict decimal rule of a container port: leading white space, an
// optional "+", digits and thousands commas, at most 4294967295. False, value
// untouched, when the text breaks it; a lone "+" reads as 0.
bool ParseUnsignedPort(const std::string& text, uint32_t& value);
// The same rule for a host port, with an optional "-" and the range of a
// signed 32-bit number. False, value untouched, when the text breaks it; a
// lone sign reads as 0.
bool ParseSignedPort(const std::string& text, int32_t& value);

}  // namespace DockerUtil
