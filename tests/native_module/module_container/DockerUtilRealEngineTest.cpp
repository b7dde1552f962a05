// Golden tests against the real engine: containers started here are inspected
// through DockerUtil, and every member of the record is compared with what the
// docker CLI reports for the same container.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "DockerUtil.h"
#include "sdk/DockerClient.h"
#include "sdk/JsonUtils.h"
#include "support/Eventually.h"
#include "support/RealEngine.h"
#include "support/RecordDump.h"

namespace {

using TestSupport::Dump;
using TestSupport::List;

using TestSupport::RealEngine;

// Runs the docker command line and hands back what it printed. A non-zero status is noted as a
// non-fatal failure named after the last argument, and the text is returned all the same, so a
// caller goes on with whatever came. The function returns a value, so an ASSERT macro cannot be
// used here. args must hold at least one element because of args.back().
std::string Cli(const std::vector<std::string>& args)
{
    std::string out;
    const int status = RealEngine::Docker(args, &out);
    EXPECT_EQ(status, 0) << args.back();
    return out;
}

// Asks for one member with a Go template. Each call is an inspection of its own, so two calls may
// see two states of a container that is changing. Plain templates give bare text; "{{json ...}}"
// is for members where null, lists or objects have to be told apart.
std::string Field(const std::string& ref, const std::string& format)
{
    return Cli({"inspect", "--format", format, ref});
}

// A list of strings from a "{{json ...}}" field; null gives an empty list.
std::vector<std::string> JsonList(const std::string& text, bool lower = false)
{
    Json::Value value;
    std::vector<std::string> out;
    // Text that does not parse gives the same empty list as null. When the cause is a failed
    // command, Cli has already noted the failure.
    if (!SDK::JsonUtils::ParseJson(text, value) || !value.isArray()) {
        return out;
    }
    for (const auto& element : value) {
        std::string s = element.asString();
        if (lower) {
            // The lambda takes an unsigned char because std::tolower is undefined for negative
            // values, which a plain char can hold.
            std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        }
        out.push_back(s);
    }
    return out;
}

// An object of strings from a "{{json ...}}" field; null gives an empty map.
std::map<std::string, std::string> JsonMap(const std::string& text)
{
    Json::Value value;
    std::map<std::string, std::string> out;
    // A container without labels may report null, which ends here as an empty map, so the lookups
    // made on it later find nothing.
    if (!SDK::JsonUtils::ParseJson(text, value) || !value.isObject()) {
        return out;
    }
    for (const auto& key : value.getMemberNames()) {
        out[key] = value[key].asString();
    }
    return out;
}

// A label that is absent and a label with an empty value both read as empty. The lookup goes
// through find because the map is const, and operator[] would add the key.
std::string LabelOf(const std::map<std::string, std::string>& labels, const std::string& key)
{
    const auto found = labels.find(key);
    return found == labels.end() ? std::string() : found->second;
}

// The labels, posture and state members as the CLI reports them, with the
// labels as the engine holds them (right for containers whose labels are all
// within the bounds).
void AddPostureExpectation(const std::string& id, Engine::ContainerInfo& want)
{
    // Has to come first: the pod and compose members below are looked up in this map, not asked of
    // the engine again. A value longer than the record's bound must be cut by the caller, as the
    // posture test does for "long".
    want.labels = JsonMap(Field(id, "{{json .Config.Labels}}"));
    want.podName = LabelOf(want.labels, "io.kubernetes.pod.name");
    want.podNamespace = LabelOf(want.labels, "io.kubernetes.pod.namespace");
    want.podUid = LabelOf(want.labels, "io.kubernetes.pod.uid");
    want.k8sContainerName = LabelOf(want.labels, "io.kubernetes.container.name");
    want.isPodSandbox = LabelOf(want.labels, "io.kubernetes.docker.type") == "podsandbox";
    want.composeProject = LabelOf(want.labels, "com.docker.compose.project");
    want.composeService = LabelOf(want.labels, "com.docker.compose.service");
    // Digests belong to the image and not to the container, so the container is asked for its
    // image id first and that image is then inspected.
    const std::vector<std::string> digests =
        JsonList(Cli({"image", "inspect", "--format", "{{json .RepoDigests}}", Field(id, "{{.Image}}")}));
    // The record holds one digest, the first of the list; an image without digests gives an empty
    // string.
    want.imageDigest = digests.empty() ? std::string() : digests.front();
    want.user = Field(id, "{{.Config.User}}");
    want.readonlyRootfs = Field(id, "{{.HostConfig.ReadonlyRootfs}}") == "true";
    // Lower-casing is the only change made to the capability names. The "cap_" prefix seen in the
    // checks therefore has to be in the engine's own answer.
    want.capDrop = JsonList(Field(id, "{{json .HostConfig.CapDrop}}"), true);
    want.usernsMode = Field(id, "{{.HostConfig.UsernsMode}}");
    want.utsMode = Field(id, "{{.HostConfig.UTSMode}}");
    want.cgroupnsMode = Field(id, "{{.HostConfig.CgroupnsMode}}");
    want.appArmorProfile = Field(id, "{{.AppArmorProfile}}");
    Json::Value devices;
    // Only the host path is kept here; the full mapping of the same list is filled in by
    // AddRecordMemberExpectation. A null list leaves the member empty.
    if (SDK::JsonUtils::ParseJson(Field(id, "{{json .HostConfig.Devices}}"), devices) && devices.isArray()) {
        for (const auto& device : devices) {
            want.devices.push_back(device["PathOnHost"].asString());
        }
    }
    want.startedAt = Field(id, "{{.State.StartedAt}}");
    // std::stoi throws on empty text, so a failed inspection ends the test here instead of passing
    // as 0.
    want.restartCount = std::stoi(Field(id, "{{.RestartCount}}"));
    // Without a health check there is no Health object, and reading its Status directly would make
    // the template fail. The condition turns that case into an empty string.
    want.healthStatus = Field(id, "{{if .State.Health}}{{.State.Health.Status}}{{end}}");
}

// The engine's security options with their names lower-cased, the values
// as written.
std::vector<std::string> SecurityOptions(const std::string& id)
{
    std::vector<std::string> options = JsonList(Field(id, "{{json .HostConfig.SecurityOpt}}"));
    for (std::string& option : options) {
        // The name ends at the first "=" or ":". For "label=type:Container_T" that is position 5,
        // so "label" is lower-cased and "type:Container_T" keeps its case. An option without a
        // separator, such as "no-new-privileges", gives npos, which std::min brings down to the
        // full length.
        const std::size_t end = std::min(option.find_first_of("=:"), option.size());
        std::transform(option.begin(), option.begin() + static_cast<std::ptrdiff_t>(end), option.begin(),
                       [](unsigned char c) { return std::tolower(c); });
    }
    return options;
}

std::int64_t Number(const std::string& text)
{
    // Limits that are not set can come as null, for which std::stoll would throw; they count as 0
    // like an explicit 0. Negative values pass through unchanged.
    return text.empty() || text == "null" ? 0 : std::stoll(text);
}

// The members read beside labels and posture, as the CLI reports them (all
// within their bounds for the containers of these tests).
void AddRecordMemberExpectation(const std::string& id, Engine::ContainerInfo& want)
{
    want.imageRef = Field(id, "{{.Config.Image}}");
    want.hostname = Field(id, "{{.Config.Hostname}}");
    Json::Value networks;
    // A container that joined another one's network may have no networks of its own; the list then
    // stays empty.
    if (SDK::JsonUtils::ParseJson(Field(id, "{{json .NetworkSettings.Networks}}"), networks) && networks.isObject()) {
        for (const std::string& name : networks.getMemberNames()) {
            const Json::Value& n = networks[name];
            want.networks.push_back(
                {name, n["IPAddress"].asString(), n["GlobalIPv6Address"].asString(), n["MacAddress"].asString()});
        }
    }
    want.createdAt = Field(id, "{{.Created}}");
    want.finishedAt = Field(id, "{{.State.FinishedAt}}");
    want.exitCode = std::stoi(Field(id, "{{.State.ExitCode}}"));
    want.oomKilled = Field(id, "{{.State.OOMKilled}}") == "true";
    want.status = Field(id, "{{.State.Status}}");
    want.memoryLimit = Number(Field(id, "{{json .HostConfig.Memory}}"));
    want.memorySwapLimit = Number(Field(id, "{{json .HostConfig.MemorySwap}}"));
    want.cpuShares = Number(Field(id, "{{json .HostConfig.CpuShares}}"));
    want.cpuQuota = Number(Field(id, "{{json .HostConfig.CpuQuota}}"));
    want.cpuPeriod = Number(Field(id, "{{json .HostConfig.CpuPeriod}}"));
    want.cpusetCpus = Field(id, "{{.HostConfig.CpusetCpus}}");
    want.pidsLimit = Number(Field(id, "{{json .HostConfig.PidsLimit}}"));
    Json::Value mounts;
    if (SDK::JsonUtils::ParseJson(Field(id, "{{json .Mounts}}"), mounts) && mounts.isArray()) {
        for (const Json::Value& m : mounts) {
            // A mount without a host source is not a mount of the record: a tmpfs goes to
            // tmpfsMounts, with empty options since none are read from this list, and any other
            // type is left out.
            if (m["Source"].asString().empty()) {
                if (m["Type"].asString() == "tmpfs") {
                    want.tmpfsMounts.push_back({m["Destination"].asString(), ""});
                }
                continue;
            }
            want.mounts.push_back({m["Source"].asString(), m["Destination"].asString(), m["Mode"].asString(),
                                   m["RW"].asBool(), m["Type"].asString(), m["Name"].asString(),
                                   m["Propagation"].asString()});
        }
    }
    // A tmpfs given with --tmpfs is read from here, with its options, and one given with --mount
    // from the mount list above. The order of the two blocks matters: CheckResources expects
    // "/scratch" from the mounts before "/run" from this object.
    Json::Value tmpfs;
    if (SDK::JsonUtils::ParseJson(Field(id, "{{json .HostConfig.Tmpfs}}"), tmpfs) && tmpfs.isObject()) {
        for (const std::string& destination : tmpfs.getMemberNames()) {
            want.tmpfsMounts.push_back({destination, tmpfs[destination].asString()});
        }
    }
    Json::Value devices;
    if (SDK::JsonUtils::ParseJson(Field(id, "{{json .HostConfig.Devices}}"), devices) && devices.isArray()) {
        for (const Json::Value& d : devices) {
            want.deviceMappings.push_back(
                {d["PathOnHost"].asString(), d["PathInContainer"].asString(), d["CgroupPermissions"].asString()});
        }
    }
}

// The members every container of the test image shares, as the CLI reports them.
Engine::ContainerInfo CommonExpectation(const std::string& id)
{
    // The namespace modes, the parents and the ports are not set here, because they depend on how
    // the container was started. A test must fill in those that apply before it compares,
    // otherwise they are expected to be at their defaults.
    Engine::ContainerInfo want;
    want.containerId = id;
    // The engine reports names with a leading "/", which the record does not have. On empty text
    // substr(1) throws, so a failed inspection stops the test here.
    want.name = Field(id, "{{.Name}}").substr(1);
    want.path = Field(id, "{{.Path}}");
    want.args = JsonList(Field(id, "{{json .Args}}"));
    want.entrypoint = JsonList(Field(id, "{{json .Config.Entrypoint}}"));
    want.storageDriver = Field(id, "{{.Driver}}");
    want.running = Field(id, "{{.State.Running}}") == "true";
    want.privileged = Field(id, "{{.HostConfig.Privileged}}") == "true";
    want.publishAllPorts = Field(id, "{{.HostConfig.PublishAllPorts}}") == "true";
    want.capAdd = JsonList(Field(id, "{{json .HostConfig.CapAdd}}"), true);
    want.securityOpt = SecurityOptions(id);
    want.sandboxKey = Field(id, "{{.NetworkSettings.SandboxKey}}");
    want.rootfs = Field(id, "{{.GraphDriver.Data.MergedDir}}");
    // The engine reports pid 0 for a container that has exited, so this also holds for the cases
    // that run to their end.
    want.mainPid = std::stoi(Field(id, "{{.State.Pid}}"));
    const std::string image = RealEngine::kImage;
    want.imageId = Cli({"image", "inspect", "--format", "{{.Id}}", image});
    // The record names an image by its first tag, whichever tag the container was started from, so
    // the test image is asked and not the container. at(0) throws when the image has no tag, where
    // operator[] would be undefined.
    want.imageName = JsonList(Cli({"image", "inspect", "--format", "{{json .RepoTags}}", image})).at(0);
    want.imageCmd = JsonList(Cli({"image", "inspect", "--format", "{{json .Config.Cmd}}", image}));
    want.imageEntrypoint = JsonList(Cli({"image", "inspect", "--format", "{{json .Config.Entrypoint}}", image}));
    AddPostureExpectation(id, want);
    AddRecordMemberExpectation(id, want);
    return want;
}

// Gives each test an empty host directory to bind into a container, and Run to start one. Removing
// the containers is left to the guards in the test bodies, which go out of scope before TearDown
// runs.
class DockerUtilRealEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the six X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/du-bind-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        bindDir = pattern;
    }
    void TearDown() override
    {
        // bindDir is empty when mkdtemp failed, since SetUp returns before setting it, and
        // TearDown still runs then. rmdir removes the directory only while it is empty, so tests
        // must not leave files in it.
        if (!bindDir.empty()) {
            rmdir(bindDir.c_str());
        }
    }

    // Starts a detached container of the test image and returns what docker printed, which is the
    // 64-character id on success. A failure does not stop the caller, so tests check the length
    // before they use the id.
    std::string Run(const std::vector<std::string>& options)
    {
        std::vector<std::string> args{"run", "-d"};
        args.insert(args.end(), options.begin(), options.end());
        // The options must stand before the image, since docker takes everything after it as the
        // command. The sleep keeps the container running for 300 seconds, and the comparisons of a
        // running container have to be done within that time.
        args.insert(args.end(), {RealEngine::kImage, "sleep", "300"});
        std::string id;
        EXPECT_EQ(RealEngine::Docker(args, &id), 0) << id;
        return id;
    }

    std::string bindDir;
};

TEST_F(DockerUtilRealEngine, RecordsEqualWhatTheEngineReports)
{
    REQUIRE_REAL_ENGINE();
    const std::string firstName = RealEngine::UniqueName("du-first");
    const std::string secondName = RealEngine::UniqueName("du-second");
    TestSupport::ContainerGuard guard;
    // Both names are handed to the guard before either container is started, so a fatal assertion
    // between the two starts leaves none of them out.
    guard.Add(firstName);
    guard.Add(secondName);

    const std::string first = Run({"--name", firstName, "-p", "127.0.0.1::80/tcp", "-p", "127.0.0.1::53/udp",
                                   "--expose", "9000", "-v", bindDir + ":/data:ro", "--cap-add", "SYS_PTRACE",
                                   "--security-opt", "no-new-privileges", "--pid", "host", "--ipc", "shareable"});
    ASSERT_EQ(first.size(), 64u) << first;
    const std::string shared = "container:" + firstName;
    // The first container has to be running by now, because the second one joins its network, pid
    // and ipc namespaces at start.
    const std::string second = Run({"--name", secondName, "--network", shared, "--pid", shared, "--ipc", shared});
    ASSERT_EQ(second.size(), 64u) << second;

    SDK::DockerClient client(RealEngine::kSocket);

    // The first container: ports, a read-only bind mount, capabilities,
    // security options, host pid namespace, shareable ipc.
    Engine::ContainerInfo want = CommonExpectation(first);
    want.pidMode = Field(first, "{{.HostConfig.PidMode}}");
    want.ipcMode = Field(first, "{{.HostConfig.IpcMode}}");
    want.networkMode = Field(first, "{{.HostConfig.NetworkMode}}");
    // The key contains a "/", which dotted template syntax cannot express, so the nested index
    // calls look up the key and take its first binding.
    const auto hostPort = [&first](const std::string& key) {
        return std::stoi(Field(first, "{{(index (index .NetworkSettings.Ports \"" + key + "\") 0).HostPort}}"));
    };
    // Port 9000 is exposed but not published: the record is expected to show that as host port -1
    // with an empty address. The check below makes sure that the engine really reports null for
    // it.
    want.ports = {{53, hostPort("53/udp"), "udp", "127.0.0.1"},
                  {80, hostPort("80/tcp"), "tcp", "127.0.0.1"},
                  {9000, -1, "tcp", ""}};
    EXPECT_EQ(Field(first, "{{json (index .NetworkSettings.Ports \"9000/tcp\")}}"), "null");
    ASSERT_EQ(want.mounts.size(), 1u);
    EXPECT_EQ(want.mounts[0].destination, "/data");
    EXPECT_EQ(want.mounts[0].type, "bind");

    Engine::ContainerInfo got;
    ASSERT_TRUE(DockerUtil::GetContainerInfo(client, first, got));
    EXPECT_EQ(Dump(got), Dump(want));
    // What the CLI is known to store, so that the comparison above is not
    // vacuous.
    EXPECT_EQ(List(got.capAdd), "[cap_sys_ptrace]");
    EXPECT_NE(std::find(got.securityOpt.begin(), got.securityOpt.end(), "no-new-privileges"), got.securityOpt.end());
    // This option was not among those passed to Run. The engine adds it by itself for a container
    // that uses the host's pid namespace.
    EXPECT_NE(std::find(got.securityOpt.begin(), got.securityOpt.end(), "label=disable"), got.securityOpt.end());
    EXPECT_EQ(got.pidMode, "host");
    EXPECT_EQ(got.ipcMode, "shareable");
    EXPECT_FALSE(got.mounts.at(0).rw);
    EXPECT_TRUE(got.running);

    // The root file system: from "GraphDriver", and from the layer database
    // when the record has none.
    ASSERT_EQ(got.storageDriver, "overlay2");
    // overlay2 keeps the merged directory mounted while the container runs, so the path from the
    // record must exist at this point.
    struct stat st {};
    EXPECT_EQ(stat(got.rootfs.c_str(), &st), 0) << got.rootfs;
    std::string fromLayers;
    EXPECT_TRUE(DockerUtil::GetRootfsPath(first, got.storageDriver, fromLayers));
    EXPECT_EQ(fromLayers, want.rootfs);

    // The second container shares the first one's namespaces.
    Engine::ContainerInfo wantSecond = CommonExpectation(second);
    // The parents are expected as bare ids, although the container was started with "container:"
    // and a name. The three modes stay unset in wantSecond, so a shared namespace is expected to
    // be noted through its parent alone.
    wantSecond.networkParent = first;
    wantSecond.pidParent = first;
    wantSecond.ipcParent = first;
    EXPECT_EQ(Field(second, "{{.HostConfig.PidMode}}"), "container:" + first);
    // A container in another one's network has no sandbox of its own, so an empty key is the right
    // answer here and not a failed read.
    EXPECT_EQ(Field(second, "{{.NetworkSettings.SandboxKey}}"), "");
    Engine::ContainerInfo gotSecond;
    ASSERT_TRUE(DockerUtil::GetContainerInfo(client, secondName, gotSecond));
    wantSecond.containerId = secondName;  // the reference as passed, here the name
    EXPECT_EQ(Dump(gotSecond), Dump(wantSecond));
    std::string secondFromLayers;
    EXPECT_TRUE(DockerUtil::GetRootfsPath(second, "overlay2", secondFromLayers));
    EXPECT_EQ(secondFromLayers, wantSecond.rootfs);

    // Listing, version and image id.
    std::vector<std::string> ids;
    // Other containers may be running on the same engine, so the test looks for its two ids and
    // does not compare the whole list.
    DockerUtil::GetContainerList(client, ids);
    EXPECT_NE(std::find(ids.begin(), ids.end(), first), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), second), ids.end());
    EXPECT_EQ(DockerUtil::GetDockerVersion(client), Cli({"version", "--format", "{{.Server.Version}}"}));
    EXPECT_EQ(DockerUtil::GetImageId(client, RealEngine::kImage), want.imageId);
}

// A container started with labels (Kubernetes, compose, one long value), a
// user, a read-only root, a dropped capability, a device, the host's UTS
// namespace and a health check.
TEST_F(DockerUtilRealEngine, PostureRecordEqualsWhatTheEngineReports)
{
    REQUIRE_REAL_ENGINE();
    const std::string name = RealEngine::UniqueName("du-posture");
    TestSupport::ContainerGuard guard(name);
    // 1023 "a", then a two-byte character across the 1024-byte bound.
    const std::string longValue = std::string(1023, 'a') + "\xC3\xA9" + std::string(300, 'b');
    const std::string id = Run({"--name",      name,
                                "--label",     "io.kubernetes.pod.name=web-7d4b9c",
                                "--label",     "io.kubernetes.pod.namespace=shop",
                                "--label",     "io.kubernetes.pod.uid=0f3c1d2e-5a6b-4c7d-8e9f-a0b1c2d3e4f5",
                                "--label",     "io.kubernetes.container.name=web",
                                "--label",     "io.kubernetes.docker.type=podsandbox",
                                "--label",     "com.docker.compose.project=shop",
                                "--label",     "com.docker.compose.service=frontend",
                                "--label",     "long=" + longValue,
                                "--user",      "1000:1000",
                                "--read-only", "--cap-drop",
                                "net_raw",     "--device",
                                "/dev/null",   "--uts",
                                "host",        "--health-cmd",
                                "true",        "--health-interval",
                                "1s"});
    ASSERT_EQ(id.size(), 64u) << id;
    // The health status settles once the first check has run; read both
    // sides after that.
    ASSERT_TRUE(TestSupport::Eventually([&] { return Field(id, "{{.State.Health.Status}}") == "healthy"; },
                                        std::chrono::seconds(60)));

    SDK::DockerClient client(RealEngine::kSocket);
    Engine::ContainerInfo got;
    ASSERT_TRUE(DockerUtil::GetContainerInfo(client, id, got));

    // The expectation is read after the record, by many separate inspections. This works because
    // nothing of the container changes any more once its health status has settled.
    Engine::ContainerInfo want = CommonExpectation(id);
    want.networkMode = Field(id, "{{.HostConfig.NetworkMode}}");
    want.ipcMode = Field(id, "{{.HostConfig.IpcMode}}");
    // The engine keeps the long value whole; the record cuts it to 1024
    // bytes, and since that would split the "é", to the 1023 "a".
    ASSERT_EQ(want.labels.at("long"), longValue);
    want.labels["long"] = std::string(1023, 'a');
    EXPECT_EQ(Dump(got), Dump(want));

    // What the engine is known to store for these options, so that the
    // comparison above is not vacuous.
    EXPECT_EQ(got.podName, "web-7d4b9c");
    EXPECT_EQ(got.podNamespace, "shop");
    EXPECT_EQ(got.podUid, "0f3c1d2e-5a6b-4c7d-8e9f-a0b1c2d3e4f5");
    EXPECT_EQ(got.k8sContainerName, "web");
    EXPECT_TRUE(got.isPodSandbox);
    EXPECT_EQ(got.composeProject, "shop");
    EXPECT_EQ(got.composeService, "frontend");
    // Seven labels for Kubernetes and compose plus "long" make eight, so the image adds none and
    // the cut value is kept as an entry.
    EXPECT_EQ(got.labels.size(), 8u);
    EXPECT_EQ(got.user, "1000:1000");
    EXPECT_TRUE(got.readonlyRootfs);
    EXPECT_EQ(List(got.capDrop), "[cap_net_raw]");
    EXPECT_EQ(got.utsMode, "host");
    EXPECT_EQ(List(got.devices), "[/dev/null]");
    EXPECT_EQ(got.healthStatus, "healthy");
    EXPECT_FALSE(got.startedAt.empty());
    EXPECT_EQ(got.restartCount, 0);
    // The test image was made with docker import: it has no digest.
    EXPECT_EQ(got.imageDigest, "");
}

// The unique name was not given to any container. Besides the false return, the record's id has to
// stay empty, so a caller cannot mistake a failed lookup for a found container.
TEST_F(DockerUtilRealEngine, UnknownContainerFails)
{
    REQUIRE_REAL_ENGINE();
    SDK::DockerClient client(RealEngine::kSocket);
    Engine::ContainerInfo info;
    EXPECT_FALSE(DockerUtil::GetContainerInfo(client, RealEngine::UniqueName("du-absent"), info));
    EXPECT_TRUE(info.containerId.empty());
}

// ------------------------------------------------------------------ members against the engine, case by case

// Removes the image tags and volumes a test made, after its containers (so
// declare it before their guard), also on failure. Removing a tag of an
// image that keeps another only untags it.
class MadeThingsGuard {
public:
    ~MadeThingsGuard()
    {
        for (const std::string& tag : tags) {
            // The status is ignored, since a test that stopped early may have registered a tag it
            // did not get to make.
            RealEngine::Docker({"rmi", tag});
        }
        for (const std::string& volume : volumes) {
            // Every case registers a volume name, but only the one that uses "{volume}" creates
            // it; -f keeps the removal from failing for a volume that does not exist.
            RealEngine::Docker({"volume", "rm", "-f", volume});
        }
    }
    std::vector<std::string> tags;
    std::vector<std::string> volumes;
};

// What one case's container is started with, and what the engine is known
// to store for it, checked beside the comparison with `docker inspect`.
struct Made {
    std::string bindDir;
    std::string profile;  // a seccomp profile file with upper-case content
    // Both tags stay empty unless the case sets imageFromTag.
    std::string tagA;
    std::string tagB;
    std::string volume;
};

// One row of the table. The name goes into the container's name and, with "-" turned into "_",
// into the test's name, so it must be unique among the rows.
struct EngineMemberCase {
    const char* name;
    // docker run options; "{bind}", "{profile}", "{image}" (the test
    // image, or for imageFromTag the second tag made of it) and "{volume}"
    // are replaced.
    std::vector<std::string> options;
    std::vector<std::string> command;  // empty: sleep 300
    bool imageFromTag;                 // make two tags of the test image, run from the second
    bool runsToItsEnd;                 // wait until the container has exited
    // Called after the full comparison, which is not fatal, so both results are reported for a
    // row.
    void (*check)(const Engine::ContainerInfo& got, const Made& made);
};

std::vector<std::string> HostIps(const Engine::ContainerInfo& got, uint32_t port)
{
    std::vector<std::string> ips;
    for (const auto& p : got.ports) {
        if (p.containerPort == port) {
            ips.push_back(p.hostIp);
        }
    }
    std::sort(ips.begin(), ips.end());
    return ips;
}

void CheckSecurityOptions(const Engine::ContainerInfo& got, const Made&)
{
    EXPECT_NE(std::find(got.securityOpt.begin(), got.securityOpt.end(), "label=type:Container_T"),
              got.securityOpt.end())
        << List(got.securityOpt);
    const auto seccomp = std::find_if(got.securityOpt.begin(), got.securityOpt.end(),
                                      [](const std::string& o) { return o.rfind("seccomp=", 0) == 0; });
    // Fatal, because the iterator is dereferenced below.
    ASSERT_NE(seccomp, got.securityOpt.end()) << List(got.securityOpt);
    // The command line sends the content of the profile file and not its path, so the action can
    // be searched for in the option itself. The upper-case "Chmod" would be lost if the record
    // lower-cased values along with names.
    EXPECT_NE(seccomp->find("SCMP_ACT_ALLOW"), std::string::npos) << *seccomp;
    EXPECT_NE(seccomp->find("\"Chmod\""), std::string::npos) << *seccomp;
}

void CheckBindings(const Engine::ContainerInfo& got, const Made&)
{
    // Every interface: the engine lists 0.0.0.0 and, where it binds IPv6
    // as well, "::"; loopback of either family stays what it is.
    const std::vector<std::string> all = HostIps(got, 80);
    // Fatal, because front and back of an empty vector are undefined.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "::") << List(all);
    EXPECT_EQ(all.front(), "0.0.0.0") << List(all);
    EXPECT_EQ(HostIps(got, 81), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(HostIps(got, 82), std::vector<std::string>{"::1"});
}

void CheckImageRef(const Engine::ContainerInfo& got, const Made& made)
{
    EXPECT_EQ(got.imageRef, made.tagB);
    EXPECT_NE(got.imageName, made.tagB) << "the name is the image's first tag, whichever the container used";
}

void CheckResources(const Engine::ContainerInfo& got, const Made& made)
{
    EXPECT_EQ(got.hostname, "Probe-Host");
    // "64m" counts in units of 1024 * 1024, which makes 67108864 bytes; the swap limit of 128m is
    // 134217728 in the same way.
    EXPECT_EQ(got.memoryLimit, 64LL << 20);
    EXPECT_EQ(got.memorySwapLimit, 128LL << 20);
    EXPECT_EQ(got.cpuShares, 512);
    EXPECT_EQ(got.cpuQuota, 50000);
    EXPECT_EQ(got.cpuPeriod, 100000);
    EXPECT_EQ(got.cpusetCpus, "0");
    EXPECT_EQ(got.pidsLimit, 50);
    std::string tmpfs;
    for (const auto& t : got.tmpfsMounts) {
        tmpfs += "(" + t.destination + "," + t.options + ")";
    }
    // "/scratch" comes from the mount list, where no options are read, and "/run" from the --tmpfs
    // option with its options as written.
    EXPECT_EQ(tmpfs, "(/scratch,)(/run,rw,noexec,size=64k)");
    std::string mounts;
    for (const auto& m : got.mounts) {
        mounts += "(" + m.destination + "," + m.type + "," + m.name + "," + std::to_string(m.rw) + ")";
    }
    // Relies on the test having sorted the mounts by destination. The bind mount has no name and
    // is read-only, hence the empty field and the 0; the volume is writable.
    EXPECT_EQ(mounts, "(/b,bind,,0)(/vol,volume," + made.volume + ",1)");
    ASSERT_EQ(got.deviceMappings.size(), 1u);
    EXPECT_EQ(got.deviceMappings[0].pathOnHost, "/dev/null");
    EXPECT_EQ(got.deviceMappings[0].pathInContainer, "/dev/mynull");
    EXPECT_EQ(got.deviceMappings[0].permissions, "r");
    ASSERT_EQ(got.networks.size(), 1u);
    EXPECT_EQ(got.networks[0].name, "bridge");
    // Six pairs of hex digits and five colons make 17 characters; the address itself differs from
    // run to run.
    EXPECT_EQ(got.networks[0].macAddress.size(), 17u) << got.networks[0].macAddress;
    EXPECT_FALSE(got.networks[0].ipAddress.empty());
}

void CheckExited(const Engine::ContainerInfo& got, const Made&)
{
    EXPECT_FALSE(got.running);
    EXPECT_EQ(got.status, "exited");
    EXPECT_EQ(got.exitCode, 3);
    EXPECT_FALSE(got.oomKilled);
    // This is the zero time, which the engine reports for a container that has not finished yet.
    EXPECT_NE(got.finishedAt, "0001-01-01T00:00:00Z");
    EXPECT_FALSE(got.createdAt.empty());
}

void CheckOomKilled(const Engine::ContainerInfo& got, const Made&)
{
    EXPECT_EQ(got.status, "exited");
    EXPECT_TRUE(got.oomKilled);
    // 128 plus 9, the number of SIGKILL, with which the kernel ends a process that runs out of
    // memory.
    EXPECT_EQ(got.exitCode, 137);
    EXPECT_EQ(got.memoryLimit, 6LL << 20);
}

class EngineMemberTable : public DockerUtilRealEngine, public ::testing::WithParamInterface<EngineMemberCase> {};

TEST_P(EngineMemberTable, RecordEqualsWhatTheEngineReports)
{
    REQUIRE_REAL_ENGINE();
    const EngineMemberCase& c = GetParam();
    MadeThingsGuard made;
    const std::string name = RealEngine::UniqueName(std::string("du-") + c.name);
    TestSupport::ContainerGuard guard(name);

    Made facts;
    facts.bindDir = bindDir;
    // Placed beside the bind directory and not in it, so that the directory is still empty when
    // TearDown removes it.
    facts.profile = bindDir + "-seccomp.json";
    facts.volume = name + "-vol";
    {
        // The inner block ends the stream's life, which writes the content out before docker run
        // reads the file.
        std::ofstream profile(facts.profile);
        profile << R"({"defaultAction":"SCMP_ACT_ALLOW","syscalls":[{"names":["Chmod"],"action":"SCMP_ACT_ERRNO"}]})";
    }
    std::string image = RealEngine::kImage;
    if (c.imageFromTag) {
        const std::string repository = "velmora-test/" + name;
        facts.tagA = repository + ":a";
        facts.tagB = repository + ":b";
        // Registered before the tags are made, so that a failure of the second docker tag still
        // has the first one removed.
        made.tags = {facts.tagA, facts.tagB};
        ASSERT_EQ(RealEngine::Docker({"tag", RealEngine::kImage, facts.tagA}), 0);
        ASSERT_EQ(RealEngine::Docker({"tag", RealEngine::kImage, facts.tagB}), 0);
        image = facts.tagB;
    }
    made.volumes = {facts.volume};

    std::vector<std::string> args{"run", "-d", "--name", name};
    // Taken by value, because the placeholders are replaced in place and the parameter is const.
    for (std::string option : c.options) {
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"{bind}", facts.bindDir}, {"{profile}", facts.profile}, {"{volume}", facts.volume}}) {
            const std::size_t at = option.find(from);
            if (at != std::string::npos) {
                // For example "{bind}:/b:ro" becomes the temporary directory followed by ":/b:ro".
                // The first occurrence of each placeholder is replaced.
                option.replace(at, from.size(), to);
            }
        }
        args.push_back(option);
    }
    args.push_back(image);
    const std::vector<std::string> command = c.command.empty() ? std::vector<std::string>{"sleep", "300"} : c.command;
    args.insert(args.end(), command.begin(), command.end());
    std::string id;
    const int status = RealEngine::Docker(args, &id);
    // Done before the status is asserted, so the file also goes away when the start failed. The
    // engine does not need it any more, as it was sent the content.
    std::remove(facts.profile.c_str());
    ASSERT_EQ(status, 0) << id;
    ASSERT_EQ(id.size(), 64u) << id;
    if (c.runsToItsEnd) {
        ASSERT_TRUE(TestSupport::Eventually([&] { return Field(id, "{{.State.Status}}") == "exited"; },
                                            std::chrono::seconds(60)));
    }

    SDK::DockerClient client(RealEngine::kSocket);
    Engine::ContainerInfo got;
    ASSERT_TRUE(DockerUtil::GetContainerInfo(client, id, got));

    Engine::ContainerInfo want = CommonExpectation(id);
    // All three modes are taken over as reported. No row joins another container's namespace, so
    // the parents can stay at their defaults.
    want.networkMode = Field(id, "{{.HostConfig.NetworkMode}}");
    want.ipcMode = Field(id, "{{.HostConfig.IpcMode}}");
    want.pidMode = Field(id, "{{.HostConfig.PidMode}}");
    Json::Value ports;
    if (SDK::JsonUtils::ParseJson(Field(id, "{{json .NetworkSettings.Ports}}"), ports) && ports.isObject()) {
        for (const std::string& key : ports.getMemberNames()) {
            // std::stoul stops at the first character that is not a digit: "80/tcp" gives 80, and
            // the text after the "/" is the protocol.
            const uint32_t port = static_cast<uint32_t>(std::stoul(key));
            const std::string protocol = key.substr(key.find('/') + 1);
            for (const Json::Value& binding : ports[key]) {
                want.ports.push_back(
                    {port, std::stoi(binding["HostPort"].asString()), protocol, binding["HostIp"].asString()});
            }
            if (ports[key].empty()) {
                want.ports.push_back({port, -1, protocol, ""});
            }
        }
    }
    // Docker lists a container's mounts in no stable order: each inspection
    // may give another. Both sides are compared in one order.
    const auto byDestination = [](const Engine::MountPoint& a, const Engine::MountPoint& b) {
        return a.destination < b.destination;
    };
    // got is sorted in place, so c.check sees the sorted order as well.
    std::sort(got.mounts.begin(), got.mounts.end(), byDestination);
    std::sort(want.mounts.begin(), want.mounts.end(), byDestination);
    EXPECT_EQ(Dump(got), Dump(want));
    c.check(got, facts);
}

// Each row starts its own container with the options it lists. In the last row the swap limit
// equals the memory limit, so there is no swap to fall back on, and the shell is killed while it
// collects 60000000 characters in a variable with 6 MiB at hand. tr turns the zero bytes into "x"
// because a shell variable cannot hold them.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineMemberTable,
    ::testing::Values(
        // The label is kept by the engine whether or not SELinux is on.
        EngineMemberCase{"security-options",
                         {"--security-opt", "label=type:Container_T", "--security-opt", "seccomp={profile}"},
                         {},
                         false,
                         false,
                         CheckSecurityOptions},
        EngineMemberCase{
            "bindings", {"-p", "80", "-p", "127.0.0.1::81", "-p", "[::1]::82"}, {}, false, false, CheckBindings},
        EngineMemberCase{"two-tags", {}, {}, true, false, CheckImageRef},
        EngineMemberCase{"resources-mounts-devices",
                         {"--memory",
                          "64m",
                          "--memory-swap",
                          "128m",
                          "--cpu-shares",
                          "512",
                          "--cpu-quota",
                          "50000",
                          "--cpu-period",
                          "100000",
                          "--cpuset-cpus",
                          "0",
                          "--pids-limit",
                          "50",
                          "--hostname",
                          "Probe-Host",
                          "--tmpfs",
                          "/run:rw,noexec,size=64k",
                          "--mount",
                          "type=tmpfs,dst=/scratch",
                          "--mount",
                          "type=volume,src={volume},dst=/vol",
                          "-v",
                          "{bind}:/b:ro",
                          "--device",
                          "/dev/null:/dev/mynull:r"},
                         {},
                         false,
                         false,
                         CheckResources},
        EngineMemberCase{"exited", {}, {"sh", "-c", "exit 3"}, false, true, CheckExited},
        EngineMemberCase{"oom-killed",
                         {"--memory", "6m", "--memory-swap", "6m"},
                         {"sh", "-c", "a=$(head -c 60000000 /dev/zero | tr '\\000' x)"},
                         false,
                         true,
                         CheckOomKilled}),
    [](const ::testing::TestParamInfo<EngineMemberCase>& param) {
        std::string name = param.param.name;
        // GoogleTest accepts only letters, digits and underscores in these names, so "two-tags" is
        // registered as "two_tags".
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
