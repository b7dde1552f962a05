/*
 * Builds a Docker-style record of one container from containerd's metadata, its task and its OCI
 * spec. BuildRecord first fills what needs no spec, so a missing or unreadable spec still gives a
 * record, with specError set; ReadSpec then adds the process, capabilities, mounts and namespaces.
 * Namespace paths that lead to another process leave its pid in sharedNamespacePids.
 * ResolveParents, run afterwards with a map of pids to containers, turns those pids into parent
 * ids.
 */
#include "ContainerdRecord.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <json/value.h>

#include "DockerUtilLabels.h"
#include "sdk/JsonUtils.h"
#include "sdk/StrUtils.h"

namespace ContainerdRecord {

namespace {

const char* const kContainerNameLabel = "io.kubernetes.container.name";
const char* const kKindLabel = "io.cri-containerd.kind";
const char* const kSandboxKind = "sandbox";
const char* const kTaskFolder = "io.containerd.runtime.v2.task";
const char* const kRuntimeName = "containerd";

// A missing member or a non-object gives a shared null value, so lookups can be nested without
// checks between them. The result refers into object and lives no longer than it does.
const Json::Value& Member(const Json::Value& object, const char* key)
{
    static const Json::Value null;
    if (!object.isObject()) {
        return null;
    }
    const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
    return found != nullptr ? *found : null;
}

// A member of another type reads as empty, so an odd spec does not raise a conversion error.
std::string Text(const Json::Value& object, const char* key)
{
    const Json::Value& value = Member(object, key);
    return value.isString() ? value.asString() : "";
}

// Elements that are not strings are left out, so positions may shift against the array.
std::vector<std::string> Texts(const Json::Value& array)
{
    std::vector<std::string> texts;
    if (!array.isArray()) {
        return texts;
    }
    for (const Json::Value& element : array) {
        if (element.isString()) {
            texts.push_back(element.asString());
        }
    }
    return texts;
}

// The elements of from that are not in without, lower-cased and sorted.
std::vector<std::string> Difference(const std::vector<std::string>& from, const std::vector<std::string>& without)
{
    std::set<std::string> result;
    const std::set<std::string> excluded(without.begin(), without.end());
    for (const std::string& element : from) {
        // Compared as spelled and lower-cased only afterwards, so both lists must use the same
        // upper-case names.
        if (excluded.count(element) == 0) {
            std::string lower = element;
            SDK::StrUtils::MakeLower(lower);
            result.insert(std::move(lower));
        }
    }
    return {result.begin(), result.end()};
}

// OCI's namespace types as /proc/<pid>/ns names them.
std::string ProcKind(const std::string& type)
{
    if (type == "network") {
        return "net";
    }
    if (type == "mount") {
        return "mnt";
    }
    return type;
}

void ReadProcess(const Json::Value& process, Engine::ContainerInfo& info)
{
    const std::vector<std::string> args = Texts(Member(process, "args"));
    // Splits the command line as Docker does: ["sh", "-c", "ls"] gives path "sh" and args ["-c",
    // "ls"].
    if (!args.empty()) {
        info.path = args.front();
        info.args.assign(args.begin() + 1, args.end());
    }
    const Json::Value& user = Member(process, "user");
    const Json::Value& uid = Member(user, "uid");
    const Json::Value& gid = Member(user, "gid");
    // Both ids must be present; a lone uid leaves the user unset rather than guessing the group.
    if (uid.isUInt() && gid.isUInt()) {
        info.user = std::to_string(uid.asUInt()) + ":" + std::to_string(gid.asUInt());
    }
    if (Member(process, "noNewPrivileges").isBool() && Member(process, "noNewPrivileges").asBool()) {
        info.securityOpt.push_back("no-new-privileges");
    }
    info.appArmorProfile = Text(process, "apparmorProfile");
}

void ReadMounts(const Json::Value& mounts, Engine::ContainerInfo& info)
{
    if (!mounts.isArray()) {
        return;
    }
    for (const Json::Value& entry : mounts) {
        const std::vector<std::string> options = Texts(Member(entry, "options"));
        // A bind mount may be marked by its type or only by an option. Others, such as proc or
        // tmpfs, have no host folder behind them and are not listed.
        const bool bind = Text(entry, "type") == "bind" ||
                          std::find(options.begin(), options.end(), "bind") != options.end() ||
                          std::find(options.begin(), options.end(), "rbind") != options.end();
        Engine::MountPoint mount;
        mount.source = Text(entry, "source");
        mount.destination = Text(entry, "destination");
        if (!bind || mount.source.empty() || mount.destination.empty()) {
            continue;
        }
        // Options ["rbind", "ro"] become the mode "rbind,ro" with rw false; without "ro" the mount
        // counts as writable.
        for (const std::string& option : options) {
            mount.mode += (mount.mode.empty() ? "" : ",") + option;
        }
        mount.rw = std::find(options.begin(), options.end(), "ro") == options.end();
        info.mounts.push_back(mount);
    }
}

void ReadNamespaces(const Json::Value& linux, Record& record)
{
    std::map<std::string, std::string> listed;  // /proc kind -> path ("" for a namespace of its own)
    const Json::Value& namespaces = Member(linux, "namespaces");
    if (namespaces.isArray()) {
        for (const Json::Value& entry : namespaces) {
            listed[ProcKind(Text(entry, "type"))] = Text(entry, "path");
        }
    }
    Engine::ContainerInfo& info = record.info;
    // Does two things for one namespace kind: returns its mode, and notes the pid when the path
    // leads to a process. A kind that is not listed has an empty path and so no pid.
    const auto mode = [&listed, &record](const std::string& kind, const std::string& ownMode) {
        const auto found = listed.find(kind);
        const std::string path = found == listed.end() ? "" : found->second;
        if (const int pid = PidOfNamespacePath(path, kind)) {
            record.sharedNamespacePids[kind] = pid;
        }
        return NamespaceMode(found != listed.end(), path, ownMode);
    };
    // The second argument is the mode shown for a namespace of the container's own: empty for pid
    // and uts, "private" for the others assigned here.
    info.pidMode = mode("pid", "");
    info.ipcMode = mode("ipc", "private");
    info.networkMode = mode("net", "private");
    info.utsMode = mode("uts", "");
    info.usernsMode = mode("user", "private");
    info.cgroupnsMode = mode("cgroup", "private");
    // Called only to note a shared mount namespace's pid; the returned mode has no field.
    mode("mnt", "");
    const auto net = listed.find("net");
    // A path that names a file, such as "/var/run/netns/x", is kept as the sandbox key. A
    // "/proc/<pid>/ns/net" path belongs to a process and is left to ResolveParents.
    if (net != listed.end() && !net->second.empty() && PidOfNamespacePath(net->second, "net") == 0) {
        info.sandboxKey = net->second;
    }
}

void ReadSpec(const Json::Value& spec, const std::string& stateDir, Record& record)
{
    Engine::ContainerInfo& info = record.info;
    const Json::Value& process = Member(spec, "process");
    ReadProcess(process, info);
    const std::vector<std::string> bounding = Texts(Member(Member(process, "capabilities"), "bounding"));
    // The bounding set is compared with the defaults in both directions. A set of CAP_CHOWN and
    // CAP_SYS_ADMIN adds "cap_sys_admin" and drops the other 13 defaults; an empty set drops all
    // 14.
    info.capAdd = Difference(bounding, DefaultCapabilities());
    info.capDrop = Difference(DefaultCapabilities(), bounding);
    const Json::Value& root = Member(spec, "root");
    info.readonlyRootfs = Member(root, "readonly").isBool() && Member(root, "readonly").asBool();
    // Relies on BuildRecord having set ns and containerId already, as a relative root is completed
    // with them.
    info.rootfs = RootFsPath(stateDir, record.ns, info.containerId, Text(root, "path"));
    ReadMounts(Member(spec, "mounts"), info);
    const Json::Value& linux = Member(spec, "linux");
    ReadNamespaces(linux, record);
    const bool masksPaths =
        !Texts(Member(linux, "maskedPaths")).empty() || !Texts(Member(linux, "readonlyPaths")).empty();
    info.privileged = IsPrivileged(bounding, masksPaths);
    // A spec without a seccomp section applies no filter, which Docker expresses as this option.
    if (Member(linux, "seccomp").isNull()) {
        info.securityOpt.push_back("seccomp=unconfined");
    }
}

}  // namespace

Record BuildRecord(const Sources& sources)
{
    Record record;
    const Containerd::Container& container = sources.container;
    record.ns = container.ns;
    Engine::ContainerInfo& info = record.info;
    info.containerId = container.id;
    info.imageName = container.image;
    info.imageRef = container.image;
    info.imageId = sources.imageTarget;
    info.storageDriver = container.snapshotter;
    info.startedAt = sources.startedAt;
    info.runtime = kRuntimeName;
    info.runtimeNamespace = container.ns;

    // The labels are wrapped in the shape of a Docker container config, the form handed to the
    // shared label reader.
    Json::Value config(Json::objectValue);
    Json::Value& labels = config["Labels"] = Json::Value(Json::objectValue);
    for (const auto& label : container.labels) {
        labels[label.first] = label.second;
    }
    DockerUtil::GetContainerLabels(config, info);
    const auto name = container.labels.find(kContainerNameLabel);
    // The Kubernetes label gives the readable name; without it, or when it is empty, the id stands
    // in so that the name is not blank.
    info.name = name != container.labels.end() && !name->second.empty() ? name->second : container.id;
    const auto kind = container.labels.find(kKindLabel);
    info.isPodSandbox = kind != container.labels.end() && kind->second == kSandboxKind;

    if (sources.hasTask) {
        const Containerd::TaskStatus status = sources.task.status;
        // A paused or pausing task still has its processes, so it counts as running.
        info.running = status == Containerd::TaskStatus::Running || status == Containerd::TaskStatus::Paused ||
                       status == Containerd::TaskStatus::Pausing;
        // A created task's process (runc's init) becomes the main process at
        // the start: the same task before and after it.
        info.mainPid = info.running || status == Containerd::TaskStatus::Created ? sources.task.pid : 0;
        // A stopped task gets no mainPid above, since the kernel may give its pid to another
        // process, and only a stopped one shows an exit code.
        info.status = TaskStatusText(status);
        info.exitCode = status == Containerd::TaskStatus::Stopped ? static_cast<int>(sources.task.exitStatus) : 0;
    }

    Json::Value spec;
    if (container.specJson.empty()) {
        record.specError = "the container has no spec";
    } else if (!SDK::JsonUtils::ParseJson(container.specJson, spec) || !spec.isObject()) {
        record.specError = "the OCI configuration is not a JSON object";
    }
    if (!record.specError.empty()) {
        // With no spec to name the root, the usual folder "rootfs" of the bundle is assumed.
        info.rootfs = RootFsPath(sources.stateDir, record.ns, info.containerId, "");
        return record;
    }
    ReadSpec(spec, sources.stateDir, record);
    ReadRuntimeConfigExtras(spec, info);
    return record;
}

// Expects a record from BuildRecord and a map from main pid to container id. With networkMode
// "ns:/proc/1234/ns/net" and pid 1234 owned by "abc", the mode is cleared and networkParent
// becomes "abc". A pid absent from the map leaves the mode as it was.
void ResolveParents(Record& record, const std::map<int, std::string>& containerOfPid)
{
    Engine::ContainerInfo& info = record.info;
    // Each entry pairs a kind with pointers to its mode and parent fields, so the loop writes
    // straight into the record. The other shared kinds are not resolved here.
    const std::pair<const char*, std::pair<std::string*, std::string*>> kinds[] = {
        {"net", {&info.networkMode, &info.networkParent}},
        {"pid", {&info.pidMode, &info.pidParent}},
        {"ipc", {&info.ipcMode, &info.ipcParent}}};
    for (const auto& kind : kinds) {
        const auto shared = record.sharedNamespacePids.find(kind.first);
        if (shared == record.sharedNamespacePids.end()) {
            continue;
        }
        const auto owner = containerOfPid.find(shared->second);
        // A path that leads to the container's own main process must not make it its own parent.
        if (owner != containerOfPid.end() && owner->second != info.containerId) {
            kind.second.first->clear();
            *kind.second.second = owner->second;
        }
    }
}

// In an OCI spec an unlisted namespace is inherited from the runtime, hence "host". A listed one
// without a path is newly made for the container, and one with a path is joined.
std::string NamespaceMode(bool listed, const std::string& path, const std::string& ownMode)
{
    if (!listed) {
        return "host";
    }
    return path.empty() ? ownMode : "ns:" + path;
}

int PidOfNamespacePath(const std::string& path, const std::string& kind)
{
    const std::string prefix = "/proc/";
    const std::string suffix = "/ns/" + kind;
    // The length test leaves room for at least one character between prefix and suffix, which also
    // keeps the subtraction below from wrapping. "/proc/1234/ns/net" gives 1234 for kind "net",
    // and "/proc/self/ns/net" gives 0.
    if (path.size() <= prefix.size() + suffix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return 0;
    }
    const std::string digits = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    // Nine digits at most stay within an int, so atoi cannot overflow.
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    return std::atoi(digits.c_str());
}

const std::vector<std::string>& DefaultCapabilities()
{
    // Spelled as the spec spells them, since Difference compares exactly. The list is built once,
    // so the returned reference stays valid.
    static const std::vector<std::string> capabilities = {
        "CAP_CHOWN",   "CAP_DAC_OVERRIDE", "CAP_FSETID",           "CAP_FOWNER",
        "CAP_MKNOD",   "CAP_NET_RAW",      "CAP_SETGID",           "CAP_SETUID",
        "CAP_SETFCAP", "CAP_SETPCAP",      "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT",
        "CAP_KILL",    "CAP_AUDIT_WRITE"};
    return capabilities;
}

// Judges by effect, as the spec has no such flag: CAP_SYS_ADMIN alone is not enough while any path
// is still masked or read-only.
bool IsPrivileged(const std::vector<std::string>& boundingCapabilities, bool masksPaths)
{
    const bool sysAdmin = std::find(boundingCapabilities.begin(), boundingCapabilities.end(), "CAP_SYS_ADMIN") !=
                          boundingCapabilities.end();
    return sysAdmin && !masksPaths;
}

std::string RootFsPath(const std::string& stateDir, const std::string& ns, const std::string& id,
                       const std::string& root)
{
    // An absolute root is taken as it stands. A relative "rootfs" of container "abc" in "k8s.io"
    // becomes "/run/containerd/io.containerd.runtime.v2.task/k8s.io/abc/rootfs" under the default
    // state folder.
    if (!root.empty() && root[0] == '/') {
        return root;
    }
    return stateDir + "/" + kTaskFolder + "/" + ns + "/" + id + "/" + (root.empty() ? "rootfs" : root);
}

}  // namespace ContainerdRecord
