/*
 * Reads privileges, capabilities, security options, namespace modes and mounts into the record.
 * GetContainerHostConfig runs the steps that need the host configuration alone, while
 * GetContainerMounts takes the whole document, because tmpfs mounts can appear both in the mount
 * list and in the host configuration. Both sources go through AddTmpfsMount, so they share one
 * limit.
 */
#include "DockerUtilHostConfig.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "DockerUtilArrays.h"
#include "DockerUtilBounds.h"
#include "DockerUtilLabels.h"
#include "sdk/JsonUtils.h"
#include "sdk/StrUtils.h"

namespace DockerUtil {

void GetContainerHostConfig(const Json::Value& hostConfig, Engine::ContainerInfo& info)
{
    GetCapabilities(hostConfig, info);
    GetSecurityOpt(hostConfig, info);
    info.privileged = SDK::JsonUtils::GetBoolValue(hostConfig, "Privileged", true);
    info.publishAllPorts = SDK::JsonUtils::GetBoolValue(hostConfig, "PublishAllPorts", true);
    GetHostModes(hostConfig, info);
}

void GetCapabilities(const Json::Value& hostConfig, Engine::ContainerInfo& info)
{
    AppendLowerArrayTexts(hostConfig, "CapAdd", info.capAdd);
}

void GetSecurityOpt(const Json::Value& hostConfig, Engine::ContainerInfo& info)
{
    const Json::Value& options = MemberOrNull(hostConfig, "SecurityOpt");
    if (!options.isArray()) {
        return;
    }
    for (Json::ArrayIndex i = 0; i < options.size(); ++i) {
        // With a null key the element itself is read rather than a member of it.
        std::string option = SDK::JsonUtils::GetStringValue(options[i], nullptr, "");
        LowerOptionName(option);
        info.securityOpt.push_back(std::move(option));
    }
}

void LowerOptionName(std::string& option)
{
    // With no separator find_first_of gives npos, which min turns into the full length.
    // "SECCOMP=/P.json" gives 7, so the path keeps its case; "NO-NEW-PRIVILEGES" gives 17, the
    // whole text.
    const std::size_t end = std::min(option.find_first_of("=:"), option.size());
    // The explicit A to Z range keeps the result independent of the locale and leaves the bytes of
    // UTF-8 sequences alone.
    std::transform(option.begin(), option.begin() + static_cast<std::ptrdiff_t>(end), option.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
}

void GetHostModes(const Json::Value& hostConfig, Engine::ContainerInfo& info)
{
    const std::string pidMode = SDK::JsonUtils::GetStringValue(hostConfig, "PidMode", "");
    const std::string ipcMode = SDK::JsonUtils::GetStringValue(hostConfig, "IpcMode", "");
    const std::string networkMode = SDK::JsonUtils::GetStringValue(hostConfig, "NetworkMode", "");
    // Each call writes one of its two targets; the other keeps what it held, which is empty in a
    // fresh record.
    GetModeOrParent(pidMode, info.pidMode, info.pidParent);
    GetModeOrParent(ipcMode, info.ipcMode, info.ipcParent);
    GetModeOrParent(networkMode, info.networkMode, info.networkParent);
}

void GetModeOrParent(const std::string& value, std::string& mode, std::string& parent)
{
    std::vector<std::string> pieces;
    SDK::StrUtils::Split(value, ":", pieces);
    // Both tests are needed: "container:abc" gives parent "abc", "ns:/proc/1/ns/net" also has two
    // pieces but stays a mode, and "container:a:b" has three and stays a mode too.
    if (pieces.size() == 2 && pieces[0] == "container") {
        std::string reference = pieces[1];
        SDK::StrUtils::Trim(reference);
        parent = reference;
        return;
    }
    mode = value;
}

namespace {

// True when a mount's mode (comma-separated options as Docker writes them,
// "ro,Z") holds "ro". Only consulted when "RW" is missing: "RW" is what both
// engines fill reliably, while Podman leaves the mode empty even for a
// read-only mount.
// Appends a tmpfs mount within kMaxTmpfsMounts; an empty destination adds
// nothing.
void AddTmpfsMount(std::string destination, std::string options, Engine::ContainerInfo& info)
{
    // The limit is tested against the record's own list, so it holds across all calls for one
    // record. The options are stored as given; callers pass them already bounded or empty.
    if (destination.empty() || info.tmpfsMounts.size() >= kMaxTmpfsMounts) {
        return;
    }
    CutLabelValue(destination, kMaxLongTextBytes);
    info.tmpfsMounts.push_back(Engine::TmpfsMount{std::move(destination), std::move(options)});
}

bool ModeSaysReadOnly(const std::string& mode)
{
    std::size_t start = 0;
    // Compares whole options, so "rom" does not match "ro". For "rw,ro" the first pass compares
    // bytes 0 to 2 and the second 3 to 5, which matches. After the last option start is one past
    // the size, which ends the loop; an empty mode takes one pass and gives false.
    while (start <= mode.size()) {
        const std::size_t end = std::min(mode.find(',', start), mode.size());
        if (mode.compare(start, end - start, "ro") == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

void GetContainerMounts(const Json::Value& document, Engine::ContainerInfo& info)
{
    const Json::Value& mounts = MemberOrNull(document, "Mounts");
    // A "Mounts" that is no array counts as zero elements instead of returning, so the tmpfs part
    // below still runs.
    const Json::ArrayIndex count = mounts.isArray() ? mounts.size() : 0;
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        const Json::Value& element = mounts[i];
        Engine::MountPoint mount;
        mount.source = SDK::JsonUtils::GetStringValue(element, "Source", "");
        mount.destination = SDK::JsonUtils::GetStringValue(element, "Destination", "");
        if (mount.destination.empty()) {
            continue;
        }
        // Read before the source is tested, since the type decides what happens to a mount without
        // one.
        mount.type = BoundedMember(element, "Type", kMaxShortTextBytes);
        if (mount.source.empty()) {
            // A tmpfs mount has no source; any other mount without one (a
            // volume the engine has not made yet) is skipped.
            if (mount.type == "tmpfs") {
                AddTmpfsMount(std::move(mount.destination), std::string(), info);
            }
            continue;
        }
        mount.mode = SDK::JsonUtils::GetStringValue(element, "Mode", "");
        // The mode just supplies the fallback: a present "RW" of true wins even over a mode of
        // "ro".
        mount.rw = SDK::JsonUtils::GetBoolValue(element, "RW", !ModeSaysReadOnly(mount.mode));
        mount.name = BoundedMember(element, "Name", kMaxShortTextBytes);
        mount.propagation = BoundedMember(element, "Propagation", kMaxShortTextBytes);
        info.mounts.push_back(std::move(mount));
    }
    // --tmpfs mounts are listed in the host configuration alone, as an object
    // of destination to options.
    const Json::Value& tmpfs = MemberOrNull(MemberOrNull(document, "HostConfig"), "Tmpfs");
    if (!tmpfs.isObject()) {
        return;
    }
    // These come after the tmpfs entries of "Mounts", so those take their places under the limit
    // first.
    for (auto it = tmpfs.begin(); it != tmpfs.end(); ++it) {
        AddTmpfsMount(it.name(), BoundedText(*it, kMaxLongTextBytes), info);
    }
}

}  // namespace DockerUtil
