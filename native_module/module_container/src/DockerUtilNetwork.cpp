#include "DockerUtilNetwork.h"

#include <cctype>
#include <utility>
#include <vector>

#include "DockerUtilArrays.h"
#include "DockerUtilBounds.h"
#include "DockerUtilLabels.h"
#include "ModuleLog.h"
#include "sdk/JsonUtils.h"
#include "sdk/StrUtils.h"

namespace DockerUtil {

namespace {

// The checks of the two port rules: the magnitude may not pass the first
// limit before any further character, nor the second at the end.
constexpr uint64_t kUnsignedCheckLimit = 429496729u;
constexpr uint64_t kUnsignedEndLimit = 4294967295u;
constexpr uint64_t kSignedCheckLimit = 214748364u;
constexpr uint64_t kSignedPositiveEndLimit = 2147483647u;
constexpr uint64_t kSignedNegativeEndLimit = 2147483648u;

// The array stored under key, matched byte for byte (a key may hold any
// byte, a NUL included); a null value when absent or not an array.
Json::Value MemberArray(const Json::Value& object, const std::string& key)
{
    if (!object.isObject()) {
        return Json::Value();
    }
    const Json::Value* member = object.find(key.data(), key.data() + key.size());
    if (member == nullptr || !member->isArray()) {
        return Json::Value();
    }
    return *member;
}

// Shared body of the two port rules: digits and thousands commas after the
// sign. The magnitude is checked against checkLimit before every character
// and against endLimit at the end.
bool ParseDigits(const std::string& text, std::size_t pos, uint64_t checkLimit, uint64_t endLimit, uint64_t& magnitude)
{
    uint64_t value = 0;
    for (; pos < text.size(); ++pos) {
        if (value > checkLimit) {
            return false;
        }
        const char c = text[pos];
        if (c == ',') {
            continue;
        }
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > endLimit) {
        return false;
    }
    magnitude = value;
    return true;
}

std::size_t SkipSpace(const std::string& text)
{
    std::size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])) != 0) {
        ++pos;
    }
    return pos;
}

void LogPortKeyFailure(const std::string& key)
{
    CONTAINER_LOG_DEBUG("Get local port by json failed! Key = {%s}", key);
}

}  // namespace

void GetContainerNetworkSettings(const Json::Value& networkSettings, Engine::ContainerInfo& info)
{
    Json::Value ports;
    SDK::JsonUtils::GetSubobjectValue(networkSettings, "Ports", ports);
    // getMemberNames yields the keys sorted byte-wise; a null value has none.
    for (const std::string& key : ports.getMemberNames()) {
        GeneratePortInfo(info, ports, key);
    }
    info.sandboxKey = SDK::JsonUtils::GetStringValue(networkSettings, "SandboxKey", "");
}

void GeneratePortInfo(Engine::ContainerInfo& info, const Json::Value& ports, const std::string& key)
{
    const Json::Value bindings = MemberArray(ports, key);

    std::vector<std::string> pieces;
    SDK::StrUtils::EasySplit(key, "/", pieces);
    uint32_t containerPort = 0;
    if (pieces.size() < 2 || !ParseUnsignedPort(pieces[0], containerPort)) {
        LogPortKeyFailure(key);
        return;
    }
    const std::string& protocol = pieces[1];

    for (Json::ArrayIndex i = 0; i < bindings.size(); ++i) {
        const std::string hostText = SDK::JsonUtils::GetStringValue(bindings[i], "HostPort", "");
        int32_t hostPort = -1;
        if (hostText.empty() || !ParseSignedPort(hostText, hostPort)) {
            hostPort = -1;
        }
        info.ports.push_back(Engine::PortMapping{containerPort, hostPort, protocol,
                                                 BoundedMember(bindings[i], "HostIp", kMaxShortTextBytes)});
    }
    // An exposed port that is not published still appears, once, without a
    // host port; this depends on the key's own bindings only.
    if (bindings.size() == 0) {
        info.ports.push_back(Engine::PortMapping{containerPort, -1, protocol});
    }
}

void GetContainerNetworks(const Json::Value& networkSettings, const Json::Value& config, Engine::ContainerInfo& info)
{
    info.hostname = BoundedMember(config, "Hostname", kMaxShortTextBytes);
    const Json::Value& networks = MemberOrNull(networkSettings, "Networks");
    if (!networks.isObject()) {
        return;
    }
    // An object's members come in byte order of their names.
    for (auto it = networks.begin(); it != networks.end() && info.networks.size() < kMaxNetworks; ++it) {
        Engine::NetworkAttachment network;
        network.name = it.name();
        CutLabelValue(network.name, kMaxShortTextBytes);
        network.ipAddress = BoundedMember(*it, "IPAddress", kMaxShortTextBytes);
        network.ipv6Address = BoundedMember(*it, "GlobalIPv6Address", kMaxShortTextBytes);
        network.macAddress = BoundedMember(*it, "MacAddress", kMaxShortTextBytes);
        info.networks.push_back(std::move(network));
    }
}

bool ParseUnsignedPort(const std::string& text, uint32_t& value)
{
    std::size_t pos = SkipSpace(text);
    if (pos == text.size() || text[pos] == '-') {
        return false;
    }
    if (text[pos] == '+') {
        ++pos;
    }
    uint64_t magnitude = 0;
    if (!ParseDigits(text, pos, kUnsignedCheckLimit, kUnsignedEndLimit, magnitude)) {
        return false;
    }
    value = static_cast<uint32_t>(magnitude);
    return true;
}

bool ParseSignedPort(const std::string& text, int32_t& value)
{
    std::size_t pos = SkipSpace(text);
    if (pos == text.size()) {
        return false;
    }
    bool negative = false;
    if (text[pos] == '-') {
        negative = true;
        ++pos;
    } else if (text[pos] == '+') {
        ++pos;
    }
    uint64_t magnitude = 0;
    if (!ParseDigits(text, pos, kSignedCheckLimit, negative ? kSignedNegativeEndLimit : kSignedPositiveEndLimit,
                     magnitude)) {
        return false;
    }
    value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
    return true;
}

}  // namespace DockerUtil
