/*
 * Turns the engine's inspect documents into the fields of a container record. GetContainerInfo
 * fetches the container's document, runs the image step with further requests on the same client,
 * and then hands the mounts, host configuration, network settings and storage data to one function
 * each. Those functions share nothing but the record, yet order counts: the storage driver must be
 * stored before the root file system is read. List fields are appended to, so a record filled
 * twice holds its entries twice. GetRootfsPath stands apart and finds the root from the layer
 * database on disk, without asking the engine.
 */
#include "DockerUtil.h"

#include <cctype>
#include <cstdint>

#include "ModuleLog.h"
#include "sdk/DockerClient.h"
#include "sdk/FileUtils.h"
#include "sdk/JsonUtils.h"
#include "sdk/StrUtils.h"

namespace DockerUtil {

namespace {

// The engine's data root; the layer database and the mount bases lie below it.
const char* const kDevicemapperMnt = "/var/lib/docker/devicemapper/mnt/";
// For devicemapper the root lies one folder below the mount, so GetContainerRootFs and
// GetRootfsPath both add this after the device's folder.
const char* const kRootfsSuffix = "/rootfs";
const std::size_t kMountIdLimit = 10485760;

// Json::Value::asString throws for arrays and objects; such an element has no
// text of its own and is taken as an empty string so that the positions of
// the other elements (program arguments) are kept.
std::string ElementText(const Json::Value& element)
{
    if (element.isArray() || element.isObject()) {
        return std::string();
    }
    return element.asString();
}

// Appends every element of the array member key of object, as text.
void AppendArrayTexts(const Json::Value& object, const char* key, std::vector<std::string>& out)
{
    Json::Value array;
    if (!SDK::JsonUtils::GetArrayValue(object, key, array)) {
        return;
    }
    for (Json::ArrayIndex i = 0; i < array.size(); ++i) {
        out.push_back(ElementText(array[i]));
    }
}

// Appends every element of the array member key of object as a string,
// lower-cased.
void AppendLowerStrings(const Json::Value& object, const char* key, std::vector<std::string>& out)
{
    Json::Value array;
    if (!SDK::JsonUtils::GetArrayValue(object, key, array)) {
        return;
    }
    for (Json::ArrayIndex i = 0; i < array.size(); ++i) {
        std::string text = SDK::JsonUtils::GetStringValue(array[i], nullptr, "");
        SDK::StrUtils::MakeLower(text);
        out.push_back(text);
    }
}

// The array stored under key, matched byte for byte (a key may hold any
// byte, a NUL included); a null value when absent or not an array.
Json::Value MemberArray(const Json::Value& object, const std::string& key)
{
    // The type is tested first because jsoncpp's find asserts on a value that is neither an object
    // nor null.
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
        // The test comes before the multiplication, which keeps value far from overflowing 64
        // bits. With checkLimit 429496729, "4294967296" passes here before its last digit, becomes
        // 4294967296 and is refused by endLimit after the loop. An eleventh character, even a
        // comma, is refused here.
        if (value > checkLimit) {
            return false;
        }
        const char c = text[pos];
        if (c == ',') {
            // Commas are skipped wherever they stand, so "8,080" and "80,80" both give 8080.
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
    // Written only on success; after a false return the caller's magnitude is unchanged.
    magnitude = value;
    return true;
}

std::size_t SkipSpace(const std::string& text)
{
    std::size_t pos = 0;
    // The cast is needed because isspace is undefined for negative values, which a plain char
    // above 127 may have.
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

// ---------------------------------------------------------------- inspection

bool GetContainerInfo(SDK::DockerClient& client, const std::string& id, Engine::ContainerInfo& info)
{
    Json::Value document;
    // Nothing in info has been touched yet, so a failed request leaves the record as it was.
    if (!client.InspectContainer(id, document)) {
        CONTAINER_LOG_DEBUG("docker inspect container %s failed", id);
        return false;
    }

    // The caller's own reference is stored, not the "Id" of the document, so a shortened id stays
    // short in the record.
    info.containerId = id;

    info.name = SDK::JsonUtils::GetStringValue(document, "Name", "");
    if (!info.name.empty() && info.name[0] == '/') {
        // The engine puts a slash before the name. It is turned into a blank that Trim then
        // removes: "/web" becomes " web", then "web".
        info.name[0] = ' ';
        SDK::StrUtils::Trim(info.name);
    }

    // The result of the image step is not asked for: a container whose image cannot be inspected
    // still gets a record.
    GetContainerImageInfo(client, document, info);

    info.path = SDK::JsonUtils::GetStringValue(document, "Path", "");
    AppendArrayTexts(document, "Args", info.args);
    // Must be set before GetContainerRootFs runs below, which picks its rule by this driver.
    info.storageDriver = SDK::JsonUtils::GetStringValue(document, "Driver", "");

    GetContainerMounts(document, info);

    Json::Value hostConfig;
    Json::Value graphDriver;
    Json::Value networkSettings;
    // The results of these three reads are not checked, so a document that lacks a section does
    // not make the inspection fail.
    SDK::JsonUtils::GetSubobjectValue(document, "HostConfig", hostConfig);
    SDK::JsonUtils::GetSubobjectValue(document, "GraphDriver", graphDriver);
    SDK::JsonUtils::GetSubobjectValue(document, "NetworkSettings", networkSettings);
    GetContainerHostConfig(hostConfig, info);
    GetContainerNetworkSettings(networkSettings, info);
    GetContainerRootFs(graphDriver, info);

    Json::Value config;
    if (SDK::JsonUtils::GetSubobjectValue(document, "Config", config)) {
        // This is the entrypoint the container was created with; the image's own goes to
        // imageEntrypoint in FillImageInfo.
        AppendArrayTexts(config, "Entrypoint", info.entrypoint);
    }

    Json::Value state;
    SDK::JsonUtils::GetSubobjectValue(document, "State", state);
    info.running = SDK::JsonUtils::GetBoolValue(state, "Running", true);
    return true;
}

// Returns nothing, so a caller cannot tell a failed request from an engine without containers by
// the ids alone.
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

// ---------------------------------------------------------------- root file system

void GetContainerRootFs(const Json::Value& graphDriver, Engine::ContainerInfo& info)
{
    Json::Value data;
    if (!SDK::JsonUtils::GetSubobjectValue(graphDriver, "Data", data)) {
        CONTAINER_LOG_INFO("Get container data failed");
        return;
    }
    const std::string& driver = info.storageDriver;
    // The overlay drivers report the merged folder as a full path, so it is taken as it stands. A
    // driver that matches neither branch leaves rootfs unchanged.
    if (driver == "overlay" || driver == "overlay2") {
        info.rootfs = SDK::JsonUtils::GetStringValue(data, "MergedDir", "");
        return;
    }
    if (driver == "devicemapper") {
        std::vector<std::string> pieces;
        // Only the last piece of the device name is the folder's name: "docker-8:1-77-ab12" gives
        // "ab12", and the root becomes /var/lib/docker/devicemapper/mnt/ab12/rootfs.
        SDK::StrUtils::Split(SDK::JsonUtils::GetStringValue(data, "DeviceName", ""), "-", pieces);
        if (!pieces.empty()) {
            info.rootfs = kDevicemapperMnt + pieces.back() + kRootfsSuffix;
        }
    }
}

namespace {

// A text that stays one path component: it cannot climb out of the folder it
// is joined to. Container ids and mount ids never hold "/" or NUL.
bool IsSinglePathComponent(const std::string& text)
{
    return text != "." && text != ".." && text.find('/') == std::string::npos && text.find('\0') == std::string::npos;
}

}  // namespace

bool GetRootfsPath(const std::string& containerId, const std::string& driver, std::string& rootfs)
{
    // A root that is already known wins, before any check of the id or driver, so this can follow
    // GetContainerRootFs as a fallback.
    if (!rootfs.empty()) {
        return true;
    }
    // The id and the mount id both become parts of host paths; neither may
    // lead outside the engine's folders.
    if (containerId.empty() || !IsSinglePathComponent(containerId)) {
        return false;
    }
    // The containerd image store mounts the root file system at a path made
    // of the container id alone; there is no mount-id file to read.
    if (driver == "overlayfs") {
        rootfs = "/var/lib/docker/rootfs/overlayfs/" + containerId;
        return true;
    }
    // The three drivers below share one scheme: a file named by the container id holds the mount
    // id, and the mount id names the folder under base. For overlay2, container "c1" and mount id
    // "ab12", the file is /var/lib/docker/image/overlay2/layerdb/mounts/c1/mount-id and the root
    // /var/lib/docker/overlay2/ab12/merged.
    const char* prefix = nullptr;
    const char* base = nullptr;
    const char* suffix = "";
    if (driver == "devicemapper") {
        prefix = "/var/lib/docker/image/devicemapper/layerdb/mounts/";
        base = kDevicemapperMnt;
        suffix = kRootfsSuffix;
    } else if (driver == "aufs") {
        prefix = "/var/lib/docker/image/aufs/layerdb/mounts/";
        base = "/var/lib/docker/aufs/mnt/";
    } else if (driver == "overlay2") {
        prefix = "/var/lib/docker/image/overlay2/layerdb/mounts/";
        base = "/var/lib/docker/overlay2/";
        suffix = "/merged";
    } else {
        return false;
    }
    const std::string file = std::string(prefix) + containerId + "/mount-id";
    std::string content;
    // The mount id is checked before it is joined to base, and rootfs is assigned only afterwards,
    // so it is still empty whenever false is returned.
    if (SDK::FileUtils::ReadFile(file, content, kMountIdLimit) != 0 || !IsSinglePathComponent(content)) {
        return false;
    }
    rootfs = base + content + suffix;
    return true;
}

// ---------------------------------------------------------------- host configuration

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
    // Lower-casing gives later comparisons one spelling to deal with: "SYS_ADMIN" is stored as
    // "sys_admin".
    AppendLowerStrings(hostConfig, "CapAdd", info.capAdd);
}

void GetSecurityOpt(const Json::Value& hostConfig, Engine::ContainerInfo& info)
{
    AppendLowerStrings(hostConfig, "SecurityOpt", info.securityOpt);
}

void GetHostModes(const Json::Value& hostConfig, Engine::ContainerInfo& info)
{
    const std::string pidMode = SDK::JsonUtils::GetStringValue(hostConfig, "PidMode", "");
    const std::string ipcMode = SDK::JsonUtils::GetStringValue(hostConfig, "IpcMode", "");
    const std::string networkMode = SDK::JsonUtils::GetStringValue(hostConfig, "NetworkMode", "");
    GetModeOrParent(pidMode, info.pidMode, info.pidParent);
    GetModeOrParent(ipcMode, info.ipcMode, info.ipcParent);
    GetModeOrParent(networkMode, info.networkMode, info.networkParent);
}

// Writes exactly one of its two outputs and leaves the other alone. "container:abc" sets parent to
// "abc"; "host" sets mode to "host"; "container:a:b" has three pieces and is therefore stored
// whole as a mode.
void GetModeOrParent(const std::string& value, std::string& mode, std::string& parent)
{
    std::vector<std::string> pieces;
    SDK::StrUtils::Split(value, ":", pieces);
    if (pieces.size() == 2 && pieces[0] == "container") {
        std::string reference = pieces[1];
        SDK::StrUtils::Trim(reference);
        parent = reference;
        return;
    }
    mode = value;
}

void GetContainerMounts(const Json::Value& document, Engine::ContainerInfo& info)
{
    Json::Value mounts;
    SDK::JsonUtils::GetArrayValue(document, "Mounts", mounts);
    for (Json::ArrayIndex i = 0; i < mounts.size(); ++i) {
        const Json::Value& element = mounts[i];
        Engine::MountPoint mount;
        mount.source = SDK::JsonUtils::GetStringValue(element, "Source", "");
        mount.destination = SDK::JsonUtils::GetStringValue(element, "Destination", "");
        // An entry lacking either end cannot relate a path in the container to one on the host, so
        // it is left out of the list.
        if (mount.source.empty() || mount.destination.empty()) {
            continue;
        }
        mount.mode = SDK::JsonUtils::GetStringValue(element, "Mode", "");
        mount.rw = SDK::JsonUtils::GetBoolValue(element, "RW", true);
        info.mounts.push_back(mount);
    }
}

// ---------------------------------------------------------------- network settings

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

// Adds one mapping per binding of a key such as "8080/tcp". Host ports "80" and "81" give {8080,
// 80, tcp} and {8080, 81, tcp}, while "53/udp" with a null value gives {53, -1, udp}. A key
// without a protocol or with an unreadable port is logged and adds nothing.
void GeneratePortInfo(Engine::ContainerInfo& info, const Json::Value& ports, const std::string& key)
{
    // The engine stores null for a port that is exposed but not published; MemberArray then
    // returns a null value of size 0, which skips the loop and leads to the single entry at the
    // end.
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
        // A binding with an empty or unreadable host port is kept rather than dropped, with the
        // same -1 that marks an unpublished port.
        if (hostText.empty() || !ParseSignedPort(hostText, hostPort)) {
            hostPort = -1;
        }
        info.ports.push_back(Engine::PortMapping{containerPort, hostPort, protocol});
    }
    // An exposed port that is not published still appears, once, without a
    // host port; this depends on the key's own bindings only.
    if (bindings.size() == 0) {
        info.ports.push_back(Engine::PortMapping{containerPort, -1, protocol});
    }
}

bool ParseUnsignedPort(const std::string& text, uint32_t& value)
{
    std::size_t pos = SkipSpace(text);
    // Refuses empty and all-blank text, and any minus sign, so even "-0" fails.
    if (pos == text.size() || text[pos] == '-') {
        return false;
    }
    if (text[pos] == '+') {
        ++pos;
    }
    uint64_t magnitude = 0;
    // The first limit is the second divided by ten, rounded down: a value above it could only grow
    // out of the range of uint32_t with another digit.
    if (!ParseDigits(text, pos, 429496729u, 4294967295u, magnitude)) {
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
    // The negative side reaches one further, as int32_t does: "-2147483648" is accepted,
    // "2147483648" is not.
    if (!ParseDigits(text, pos, 214748364u, negative ? 2147483648u : 2147483647u, magnitude)) {
        return false;
    }
    // The sign is applied in 64 bits because the magnitude 2147483648 does not fit int32_t until
    // it is negated.
    value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
    return true;
}

// ---------------------------------------------------------------- image

void GetContainerImageInfo(SDK::DockerClient& client, const Json::Value& document, Engine::ContainerInfo& info)
{
    info.imageId = SDK::JsonUtils::GetStringValue(document, "Image", "");
    // Uses imageId as its reference and, on success, replaces it with the image's own id; the
    // order of these three steps therefore matters.
    FillImageInfo(client, info);
    // Asks for the image once more, by the id as it now stands. This answer overwrites the name
    // set by FillImageInfo, and a failure here leaves the name empty.
    info.imageName = GetImageName(client, info.imageId);
}

// Changes info only when the image was found and has a tag. An untagged image therefore returns
// false, keeps the id from the container's document and adds neither command nor entrypoint.
bool FillImageInfo(SDK::DockerClient& client, Engine::ContainerInfo& info)
{
    Json::Value image;
    if (!client.InspectImage(info.imageId, image)) {
        return false;
    }
    Json::Value tags;
    if (!SDK::JsonUtils::GetArrayValue(image, "RepoTags", tags) || tags.empty()) {
        return false;
    }
    // With several tags the first one names the image: "web:1" and "web:latest", in that order,
    // give "web:1".
    info.imageName = SDK::JsonUtils::GetStringValue(tags[0], nullptr, "");
    info.imageId = SDK::JsonUtils::GetStringValue(image, "Id", "");
    Json::Value config;
    if (SDK::JsonUtils::GetSubobjectValue(image, "Config", config)) {
        AppendArrayTexts(config, "Cmd", info.imageCmd);
        AppendArrayTexts(config, "Entrypoint", info.imageEntrypoint);
    }
    return true;
}

// An empty result stands both for a failed request and for an image without tags.
std::string GetImageName(SDK::DockerClient& client, const std::string& reference)
{
    Json::Value image;
    if (!client.InspectImage(reference, image)) {
        return std::string();
    }
    Json::Value tags;
    if (!SDK::JsonUtils::GetArrayValue(image, "RepoTags", tags) || tags.empty()) {
        return std::string();
    }
    return SDK::JsonUtils::GetStringValue(tags[0], nullptr, "");
}

// Resolves whatever reference the engine accepts, a tagged name for instance, to the image's id; a
// failed request gives an empty text.
std::string GetImageId(SDK::DockerClient& client, const std::string& reference)
{
    Json::Value image;
    if (!client.InspectImage(reference, image)) {
        return std::string();
    }
    return SDK::JsonUtils::GetStringValue(image, "Id", "");
}

bool IsImageID(std::string reference)
{
    (void)reference;
    return true;
}

}  // namespace DockerUtil
