/*
 * Builds each output line in two steps: records are copied member by member into Json::Value
 * trees, and Write renders those trees as compact text that the line functions join into a
 * hand-written envelope. Strings are repaired on their way into a tree, by Text for records and by
 * SanitizeValue for payloads that were parsed from JSON. Nothing is kept between calls, so the
 * functions need no order of calls. The list helpers start from an empty array or object, so an
 * empty list prints as [] or {} and not as null.
 */
#include "JsonLines.h"

#include <exception>
#include <map>
#include <memory>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "sdk/JsonUtils.h"

namespace Agent {

namespace {

// The std::string constructor of Json::Value keeps the full length, so a zero byte inside the text
// does not cut it short.
Json::Value Text(const std::string& text)
{
    return Json::Value(JsonLines::SanitizeUtf8(text));
}

Json::Value TextArray(const std::vector<std::string>& items)
{
    Json::Value array(Json::arrayValue);
    for (const auto& item : items) {
        array.append(Text(item));
    }
    return array;
}

// Names are repaired as well as values, so two keys that differ only in bad bytes can become one
// name, and the later one in map order wins. With keys "a\xFE" and "a\xFF" both turn into "a" plus
// U+FFFD, and the value of "a\xFF" is kept.
Json::Value TextMap(const std::map<std::string, std::string>& items)
{
    Json::Value object(Json::objectValue);
    for (const auto& item : items) {
        object[JsonLines::SanitizeUtf8(item.first)] = Text(item.second);
    }
    return object;
}

// The casts pick the JSON number type: hostPort goes through a signed one, so a negative value
// would print as negative and not wrap round to a large port.
Json::Value Ports(const std::vector<Engine::PortMapping>& ports)
{
    Json::Value array(Json::arrayValue);
    for (const auto& port : ports) {
        Json::Value entry(Json::objectValue);
        entry["containerPort"] = Json::UInt(port.containerPort);
        entry["hostPort"] = Json::Int(port.hostPort);
        entry["protocol"] = Text(port.protocol);
        entry["hostIp"] = Text(port.hostIp);
        array.append(entry);
    }
    return array;
}

Json::Value Mounts(const std::vector<Engine::MountPoint>& mounts)
{
    Json::Value array(Json::arrayValue);
    for (const auto& mount : mounts) {
        Json::Value entry(Json::objectValue);
        entry["source"] = Text(mount.source);
        entry["destination"] = Text(mount.destination);
        entry["mode"] = Text(mount.mode);
        entry["rw"] = mount.rw;
        entry["type"] = Text(mount.type);
        entry["name"] = Text(mount.name);
        entry["propagation"] = Text(mount.propagation);
        array.append(entry);
    }
    return array;
}

Json::Value TmpfsMounts(const std::vector<Engine::TmpfsMount>& mounts)
{
    Json::Value array(Json::arrayValue);
    for (const auto& mount : mounts) {
        Json::Value entry(Json::objectValue);
        entry["destination"] = Text(mount.destination);
        entry["options"] = Text(mount.options);
        array.append(entry);
    }
    return array;
}

Json::Value Networks(const std::vector<Engine::NetworkAttachment>& networks)
{
    Json::Value array(Json::arrayValue);
    for (const auto& network : networks) {
        Json::Value entry(Json::objectValue);
        entry["name"] = Text(network.name);
        entry["ipAddress"] = Text(network.ipAddress);
        entry["ipv6Address"] = Text(network.ipv6Address);
        entry["macAddress"] = Text(network.macAddress);
        array.append(entry);
    }
    return array;
}

Json::Value DeviceMappings(const std::vector<Engine::DeviceMapping>& devices)
{
    Json::Value array(Json::arrayValue);
    for (const auto& device : devices) {
        Json::Value entry(Json::objectValue);
        entry["pathOnHost"] = Text(device.pathOnHost);
        entry["pathInContainer"] = Text(device.pathInContainer);
        entry["permissions"] = Text(device.permissions);
        array.append(entry);
    }
    return array;
}

}  // namespace

// Well-formed text must come back unchanged: the path query compares the result with its input to
// detect bad bytes.
std::string JsonLines::SanitizeUtf8(const std::string& text)
{
    return SDK::JsonUtils::RepairUtf8(text);
}

// Builds a repaired copy and leaves value as it was. The recursion goes as deep as the value
// nests, which the reader's own depth limit has already bounded for the payloads of ReportLine.
// Member names that become equal after the repair collapse into one, the last visited winning.
Json::Value JsonLines::SanitizeValue(const Json::Value& value)
{
    switch (value.type()) {
    case Json::stringValue:
        return Json::Value(SanitizeUtf8(value.asString()));
    case Json::arrayValue: {
        Json::Value array(Json::arrayValue);
        for (const auto& item : value) {
            array.append(SanitizeValue(item));
        }
        return array;
    }
    case Json::objectValue: {
        Json::Value object(Json::objectValue);
        for (auto it = value.begin(); it != value.end(); ++it) {
            object[SanitizeUtf8(it.name())] = SanitizeValue(*it);
        }
        return object;
    }
    default:
        // Numbers, booleans and null hold no text to repair.
        return value;
    }
}

// The three changing members must come from state and not from info, so that they belong to one
// moment; the others are read from info without the guard. A new member that changes after the
// record is made has to join the guarded copy.
Json::Value JsonLines::ContainerToJson(const Engine::ContainerInfo& info)
{
    // running, hostsAgent and namespaces keep changing on the collection
    // task's thread; the record's guard gives a consistent copy of them.
    const Engine::ContainerState state = Engine::ReadContainerState(info);
    Json::Value out(Json::objectValue);
    out["running"] = state.running;
    out["privileged"] = info.privileged;
    out["publishAllPorts"] = info.publishAllPorts;
    out["hostsAgent"] = state.hostsAgent;
    out["containerId"] = Text(info.containerId);
    out["name"] = Text(info.name);
    out["path"] = Text(info.path);
    out["args"] = TextArray(info.args);
    out["entrypoint"] = TextArray(info.entrypoint);
    out["imageCmd"] = TextArray(info.imageCmd);
    out["imageEntrypoint"] = TextArray(info.imageEntrypoint);
    out["storageDriver"] = Text(info.storageDriver);
    out["imageId"] = Text(info.imageId);
    out["imageName"] = Text(info.imageName);
    out["capAdd"] = TextArray(info.capAdd);
    out["networkMode"] = Text(info.networkMode);
    out["pidMode"] = Text(info.pidMode);
    out["ipcMode"] = Text(info.ipcMode);
    out["networkParent"] = Text(info.networkParent);
    out["pidParent"] = Text(info.pidParent);
    out["ipcParent"] = Text(info.ipcParent);
    out["securityOpt"] = TextArray(info.securityOpt);
    out["namespaces"] = TextMap(state.namespaces);
    out["ports"] = Ports(info.ports);
    out["sandboxKey"] = Text(info.sandboxKey);
    out["mounts"] = Mounts(info.mounts);
    out["rootfs"] = Text(info.rootfs);
    out["mainPid"] = Json::Int(info.mainPid);
    out["labels"] = TextMap(info.labels);
    out["podName"] = Text(info.podName);
    out["podNamespace"] = Text(info.podNamespace);
    out["podUid"] = Text(info.podUid);
    out["k8sContainerName"] = Text(info.k8sContainerName);
    out["isPodSandbox"] = info.isPodSandbox;
    out["composeProject"] = Text(info.composeProject);
    out["composeService"] = Text(info.composeService);
    out["imageDigest"] = Text(info.imageDigest);
    out["user"] = Text(info.user);
    out["readonlyRootfs"] = info.readonlyRootfs;
    out["capDrop"] = TextArray(info.capDrop);
    out["usernsMode"] = Text(info.usernsMode);
    out["utsMode"] = Text(info.utsMode);
    out["cgroupnsMode"] = Text(info.cgroupnsMode);
    out["appArmorProfile"] = Text(info.appArmorProfile);
    // Plain strings here; deviceMappings below gives host path, container path and permissions as
    // separate members.
    out["devices"] = TextArray(info.devices);
    out["startedAt"] = Text(info.startedAt);
    out["restartCount"] = Json::Int(info.restartCount);
    out["healthStatus"] = Text(info.healthStatus);
    out["imageRef"] = Text(info.imageRef);
    out["hostname"] = Text(info.hostname);
    out["networks"] = Networks(info.networks);
    out["createdAt"] = Text(info.createdAt);
    out["finishedAt"] = Text(info.finishedAt);
    out["exitCode"] = Json::Int(info.exitCode);
    out["oomKilled"] = info.oomKilled;
    out["status"] = Text(info.status);
    // The limits go out as 64-bit numbers because a byte count soon exceeds 32 bits: 8 GiB is
    // 8589934592.
    out["memoryLimit"] = Json::Int64(info.memoryLimit);
    out["memorySwapLimit"] = Json::Int64(info.memorySwapLimit);
    out["cpuShares"] = Json::Int64(info.cpuShares);
    out["cpuQuota"] = Json::Int64(info.cpuQuota);
    out["cpuPeriod"] = Json::Int64(info.cpuPeriod);
    out["cpusetCpus"] = Text(info.cpusetCpus);
    out["pidsLimit"] = Json::Int64(info.pidsLimit);
    out["tmpfsMounts"] = TmpfsMounts(info.tmpfsMounts);
    out["deviceMappings"] = DeviceMappings(info.deviceMappings);
    out["runtime"] = Text(info.runtime);
    out["runtimeNamespace"] = Text(info.runtimeNamespace);
    return out;
}

// Reads the members directly, with no guard as in ContainerToJson, so the record must not be
// changed by another thread during the call. auxValue keeps its full unsigned 64-bit range in the
// output.
Json::Value JsonLines::ProcessToJson(const Engine::ContainerProcInfo& proc)
{
    Json::Value out(Json::objectValue);
    out["containerId"] = Text(proc.containerId);
    out["pid"] = Json::Int(proc.pid);
    out["auxId"] = Json::UInt(proc.auxId);
    out["processPath"] = Text(proc.processPath);
    out["commName"] = Text(proc.commName);
    out["auxValue"] = Json::UInt64(proc.auxValue);
    out["imageName"] = Text(proc.imageName);
    return out;
}

// The envelope keeps "event" first, as readers that match the start of a line
// expect; JsonCpp itself orders members by name.
std::string JsonLines::ContainerLine(bool added, const Engine::ContainerInfo& info)
{
    // Write adds no line break at the end, so its results can be joined in place; the break is
    // left to whoever prints the line.
    return "{\"event\":\"container\",\"added\":" + Write(Json::Value(added)) +
           ",\"container\":" + Write(ContainerToJson(info)) + "}";
}

std::string JsonLines::ProcessLine(bool added, const Engine::ContainerProcInfo& proc)
{
    return "{\"event\":\"process\",\"added\":" + Write(Json::Value(added)) +
           ",\"process\":" + Write(ProcessToJson(proc)) + "}";
}

// The payload's own form decides the member name: {"a":1} gives "payload":{"a":1}, while a=1 gives
// "payloadText":"a=1". An empty payload does not parse either and goes out as an empty
// "payloadText".
std::string JsonLines::ReportLine(const std::string& type, const std::string& payload)
{
    std::string line = "{\"event\":\"report\",\"type\":" + Write(Text(type));

    Json::CharReaderBuilder builder;
    // Without this, a payload such as {"a":1} tail would count as JSON and lose its tail; now the
    // whole of it is kept as text.
    builder["failIfExtra"] = true;
    // A repeated key does not turn the payload into text; the last value wins, so {"a":1,"a":2}
    // prints as {"a":2}.
    builder["rejectDupKeys"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    bool isJson = false;
    try {
        isJson = reader->parse(payload.data(), payload.data() + payload.size(), &parsed, &errors);
    } catch (const std::exception&) {
        // JsonCpp throws rather than fails on a document nested deeper than
        // its reader's limit; such a payload is text like any other non-JSON.
        isJson = false;
    }
    if (isJson) {
        // The reader takes the bytes inside strings as they are, so a payload that parses can
        // still hold ill-formed UTF-8 and is repaired after parsing.
        line += ",\"payload\":" + Write(SanitizeValue(parsed));
    } else {
        line += ",\"payloadText\":" + Write(Text(payload));
    }
    return line + "}";
}

std::string JsonLines::Write(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    // An empty indentation also drops the line breaks and spaces that JsonCpp would put between
    // members.
    builder["indentation"] = "";
    builder["emitUTF8"] = false;
    return Json::writeString(builder, value);
}

}  // namespace Agent
