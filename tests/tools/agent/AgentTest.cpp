// The host program container-agent: its command line, its stop paths and the
// JSON lines it prints, plus the module folder listing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include "ContainerInfo.h"
#include "ContainerProcInfo.h"
#include "JsonLines.h"
#include "ModuleDirectory.h"
#include "support/ChildProcess.h"
#include "support/UnlistenedSocket.h"

namespace {

using Agent::JsonLines;

// U+FFFD in UTF-8: three bytes that stand in for one ill-formed piece of input. The expected texts
// below are built from it.
const std::string kReplacement = "\xEF\xBF\xBD";

// A failed parse is recorded but does not end the test, because ADD_FAILURE works in a function
// that returns a value. Callers carry on with whatever the reader left in the value, so the first
// failure in a log is the one to read.
Json::Value Parse(const std::string& text)
{
    Json::CharReaderBuilder builder;
    // Without this setting JsonCpp stops after the first document, and a line such as {} {} would
    // pass as valid. With it, one line must hold exactly one document.
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        ADD_FAILURE() << "not JSON (" << errors << "): " << text;
    }
    return value;
}

// A printed line is one line of ASCII without C0 controls whatever it
// carries (DEL needs no escape in JSON and passes as it is).
void ExpectPlainLine(const std::string& line)
{
    for (const char c : line) {
        // Where plain char is signed, byte 0xC3 would be -61. The cast gives 195, which makes both
        // the range check and the printed number come out right.
        const auto byte = static_cast<unsigned char>(c);
        // A line feed (0x0A) fails here as well, so the line has to be passed without its
        // terminator. ASSERT_TRUE returns from this helper only; the calling test goes on with its
        // next statement.
        ASSERT_TRUE(byte >= 0x20 && byte <= 0x7F) << "byte " << int(byte) << " in " << line;
    }
}

// ---------------------------------------------------------------- UTF-8 repair

struct Utf8Case {
    // Becomes the last part of the test's name through the lambda given to
    // INSTANTIATE_TEST_SUITE_P, so it must be unique in its table and hold only characters that
    // GoogleTest accepts in names, hence no spaces or dashes.
    const char* name;
    // A std::string rather than a char pointer, so that a case can hold a NUL byte with an
    // explicit length.
    std::string input;
    std::string expected;
};

// The empty fixture only ties the parameter type to the test body; each entry of the table below
// runs as a test of its own.
class SanitizeUtf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(SanitizeUtf8Test, ReplacesEachIllFormedSubpartOnce)
{
    EXPECT_EQ(JsonLines::SanitizeUtf8(GetParam().input), GetParam().expected);
}

// A short alias that keeps the table readable. It copies kReplacement, which stands earlier in
// this file and is therefore initialised first.
const std::string R = kReplacement;

// A sequence that starts well but breaks off gives one replacement: E2 82 at the end becomes a
// single U+FFFD. Bytes that cannot start or continue anything count singly: after F4 the second
// byte may be at most 8F, so F4 90 80 80 gives four, and the surrogate ED A0 80 gives three. Some
// literals are split because a hex escape takes every hex digit that follows, so the A after \x82
// would be read as part of it. The explicit length 5 keeps the text after the embedded NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeUtf8Test,
    testing::Values(
        Utf8Case{"Ascii", "abc/def 1", "abc/def 1"},
        Utf8Case{"ControlAndNulKept", std::string("a\0b\x01\n", 5), std::string("a\0b\x01\n", 5)},
        Utf8Case{"ValidTwoThreeFour", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x90\xB3", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x90\xB3"},
        Utf8Case{"LargestCodePoint", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        Utf8Case{"LoneContinuation", "a\x80z", "a" + R + "z"},
        Utf8Case{"InvalidLeadBytes", "\xFF\xFE\xC0\xC1", R + R + R + R}, Utf8Case{"OverlongSlash", "\xC0\xAF", R + R},
        Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", R + R + R}, Utf8Case{"Surrogate", "\xED\xA0\x80", R + R + R},
        Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", R + R + R + R}, Utf8Case{"TruncatedAtEnd", "x\xE2\x82", "x" + R},
        Utf8Case{"TruncatedBeforeAscii",
                 "\xE2\x82"
                 "A\xF0\x9F\x90"
                 "B",
                 R + "A" + R + "B"},
        Utf8Case{"Latin1Name",
                 "caf\xE9-\xFC"
                 "ber",
                 "caf" + R + "-" + R + "ber"}),
    [](const testing::TestParamInfo<Utf8Case>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------- records

Engine::ContainerInfo SampleContainer()
{
    // The values are chosen to be recognised again in the printed line, not to describe a
    // container that could exist: running is true while status is "exited". The tests below
    // compare against these literals, so a change here needs the same change there.
    Engine::ContainerInfo info;
    info.running = true;
    info.privileged = false;
    info.publishAllPorts = true;
    info.hostsAgent = false;
    info.containerId = std::string(64, 'a');
    info.name = "web";
    info.path = "/bin/sh";
    info.args = {"-c", "sleep 100"};
    info.entrypoint = {"/entry"};
    info.imageCmd = {"/bin/sh"};
    // Left empty on purpose: the line must show an empty array for it, not null and not a missing
    // member.
    info.imageEntrypoint = {};
    info.storageDriver = "overlay2";
    info.imageId = "sha256:" + std::string(64, 'b');
    info.imageName = "velmora-test/busybox:latest";
    info.capAdd = {"net_admin"};
    info.networkMode = "bridge";
    info.pidMode = "host";
    info.ipcMode = "shareable";
    // The three parent members are empty, yet their names are in the expected list, so an empty
    // string has to be printed rather than dropped.
    info.networkParent = "";
    info.pidParent = "";
    info.ipcParent = "";
    info.securityOpt = {"no-new-privileges"};
    info.namespaces = {{"net", "4026532000"}, {"pid", "4026531836"}};
    // The second port has no host address in its initialiser and a host port of -1. The test
    // expects an empty hostIp and the negative number to come through unchanged.
    info.ports = {{80, 8080, "tcp", "127.0.0.1"}, {53, -1, "udp"}};
    info.sandboxKey = "/var/run/docker/netns/abc";
    // In order: source, destination, mode, rw, type, name, propagation. The initialiser goes by
    // position, so a member inserted into the middle of the mount type would shift these values.
    info.mounts = {{"/srv/data", "/data", "ro", false, "volume", "data", "rprivate"}};
    info.rootfs = "/var/lib/docker/overlay2/x/merged";
    info.mainPid = 4242;
    // The first key contains dots. It must remain one member name in the output and not turn into
    // nested objects.
    info.labels = {{"io.kubernetes.pod.name", "web-1"}, {"team", "payments"}};
    info.podName = "web-1";
    info.podNamespace = "shop";
    info.podUid = "0f3c1d2e";
    info.k8sContainerName = "web";
    info.isPodSandbox = true;
    info.composeProject = "shop";
    info.composeService = "frontend";
    info.imageDigest = "velmora-test/busybox@sha256:" + std::string(64, 'd');
    info.user = "1000:1000";
    info.readonlyRootfs = true;
    info.capDrop = {"cap_net_raw"};
    info.usernsMode = "host";
    info.utsMode = "host";
    info.cgroupnsMode = "private";
    info.appArmorProfile = "docker-default";
    info.devices = {"/dev/null"};
    info.startedAt = "2026-12-24T12:49:24.472801245Z";
    info.restartCount = 3;
    info.healthStatus = "healthy";
    info.runtime = "podman";
    info.runtimeNamespace = "k8s.io";
    info.imageRef = "velmora-test/busybox:b";
    info.hostname = "web-host";
    info.networks = {{"bridge", "172.17.0.2", "fd00::2", "02:42:ac:11:00:02"}};
    info.createdAt = "2026-12-24T12:49:24.228299271Z";
    info.finishedAt = "2026-12-24T12:59:24Z";
    info.exitCode = 137;
    info.oomKilled = true;
    info.status = "exited";
    info.memoryLimit = 8LL << 30;  // beyond 32 bits
    info.memorySwapLimit = -1;
    info.cpuShares = 512;
    info.cpuQuota = 50000;
    info.cpuPeriod = 100000;
    info.cpusetCpus = "0-1";
    info.pidsLimit = 50;
    info.tmpfsMounts = {{"/run", "rw,noexec"}};
    info.deviceMappings = {{"/dev/null", "/dev/mynull", "r"}};
    return info;
}

TEST(JsonLinesTest, ContainerLineCarriesEveryMemberUnderItsName)
{
    const std::string line = JsonLines::ContainerLine(true, SampleContainer());
    ExpectPlainLine(line);
    // rfind with position 0 can match only at the start, so it is a prefix test: 0 on a match,
    // npos otherwise. It fixes the order event, added, container in the raw text, which the parsed
    // value can no longer show because JsonCpp keeps members sorted by name.
    EXPECT_EQ(line.rfind("{\"event\":\"container\",\"added\":true,\"container\":{", 0), 0u) << line;
    const Json::Value value = Parse(line);
    EXPECT_EQ(value["event"].asString(), "container");
    EXPECT_TRUE(value["added"].asBool());
    const Json::Value& c = value["container"];
    // The members of the record, then what a security user reads beside
    // them; the writer orders them by name.
    std::vector<std::string> expected{
        "args",       "capAdd",          "containerId",   "entrypoint", "hostsAgent", "imageCmd",    "imageEntrypoint",
        "imageId",    "imageName",       "ipcMode",       "ipcParent",  "mainPid",    "mounts",      "name",
        "namespaces", "networkMode",     "networkParent", "path",       "pidMode",    "pidParent",   "ports",
        "privileged", "publishAllPorts", "rootfs",        "running",    "sandboxKey", "securityOpt", "storageDriver"};
    expected.insert(expected.end(),
                    {"labels",          "podName",         "podNamespace",   "podUid",       "k8sContainerName",
                     "isPodSandbox",    "composeProject",  "composeService", "imageDigest",  "user",
                     "readonlyRootfs",  "capDrop",         "usernsMode",     "utsMode",      "cgroupnsMode",
                     "appArmorProfile", "devices",         "startedAt",      "restartCount", "healthStatus",
                     "runtime",         "runtimeNamespace"});
    expected.insert(expected.end(), {"imageRef", "hostname", "networks", "createdAt", "finishedAt", "exitCode",
                                     "oomKilled", "status", "memoryLimit", "memorySwapLimit", "cpuShares", "cpuQuota",
                                     "cpuPeriod", "cpusetCpus", "pidsLimit", "tmpfsMounts", "deviceMappings"});
    // getMemberNames returns the names in sorted order. Sorting here lets the lists above stay
    // grouped by subject, and a new name can be added to any of them.
    std::sort(expected.begin(), expected.end());
    // The whole list is compared, so an extra member fails as much as a missing one. A member
    // added to the container line must be added to one of the lists above too.
    EXPECT_EQ(c.getMemberNames(), expected);

    EXPECT_TRUE(c["running"].asBool());
    EXPECT_TRUE(c["publishAllPorts"].asBool());
    EXPECT_EQ(c["args"][1].asString(), "sleep 100");
    // The type is checked before the size because a null value also has size 0 and would pass the
    // next line alone.
    EXPECT_TRUE(c["imageEntrypoint"].isArray());
    EXPECT_EQ(c["imageEntrypoint"].size(), 0u);
    EXPECT_EQ(c["pidMode"].asString(), "host");
    EXPECT_EQ(c["namespaces"]["net"].asString(), "4026532000");
    // The count is asserted before the entries are read, so a wrong number of ports ends the test
    // here instead of producing a row of misleading mismatches.
    ASSERT_EQ(c["ports"].size(), 2u);
    EXPECT_EQ(c["ports"][0]["containerPort"].asUInt(), 80u);
    EXPECT_EQ(c["ports"][0]["hostPort"].asInt(), 8080);
    EXPECT_EQ(c["ports"][1]["hostPort"].asInt(), -1);
    EXPECT_EQ(c["ports"][1]["protocol"].asString(), "udp");
    ASSERT_EQ(c["mounts"].size(), 1u);
    EXPECT_EQ(c["mounts"][0]["source"].asString(), "/srv/data");
    EXPECT_EQ(c["mounts"][0]["destination"].asString(), "/data");
    EXPECT_EQ(c["mounts"][0]["mode"].asString(), "ro");
    EXPECT_FALSE(c["mounts"][0]["rw"].asBool());
    EXPECT_EQ(c["mounts"][0]["type"].asString(), "volume");
    EXPECT_EQ(c["mounts"][0]["name"].asString(), "data");
    EXPECT_EQ(c["mounts"][0]["propagation"].asString(), "rprivate");
    EXPECT_EQ(c["ports"][0]["hostIp"].asString(), "127.0.0.1");
    EXPECT_EQ(c["ports"][1]["hostIp"].asString(), "");

    ASSERT_TRUE(c["labels"].isObject());
    EXPECT_EQ(c["labels"].getMemberNames(), (std::vector<std::string>{"io.kubernetes.pod.name", "team"}));
    EXPECT_EQ(c["labels"]["team"].asString(), "payments");
    EXPECT_EQ(c["podName"].asString(), "web-1");
    EXPECT_EQ(c["podNamespace"].asString(), "shop");
    EXPECT_EQ(c["podUid"].asString(), "0f3c1d2e");
    EXPECT_EQ(c["k8sContainerName"].asString(), "web");
    // asBool also converts numbers, so a printed 1 would count as true. The type check makes sure
    // that a real JSON boolean was written; oomKilled and readonlyRootfs are checked the same way.
    ASSERT_TRUE(c["isPodSandbox"].isBool());
    EXPECT_TRUE(c["isPodSandbox"].asBool());
    EXPECT_EQ(c["composeProject"].asString(), "shop");
    EXPECT_EQ(c["composeService"].asString(), "frontend");
    EXPECT_EQ(c["imageDigest"].asString(), "velmora-test/busybox@sha256:" + std::string(64, 'd'));
    EXPECT_EQ(c["user"].asString(), "1000:1000");
    ASSERT_TRUE(c["readonlyRootfs"].isBool());
    EXPECT_TRUE(c["readonlyRootfs"].asBool());
    ASSERT_TRUE(c["capDrop"].isArray());
    EXPECT_EQ(c["capDrop"][0].asString(), "cap_net_raw");
    EXPECT_EQ(c["usernsMode"].asString(), "host");
    EXPECT_EQ(c["utsMode"].asString(), "host");
    EXPECT_EQ(c["cgroupnsMode"].asString(), "private");
    EXPECT_EQ(c["appArmorProfile"].asString(), "docker-default");
    ASSERT_TRUE(c["devices"].isArray());
    EXPECT_EQ(c["devices"][0].asString(), "/dev/null");
    EXPECT_EQ(c["startedAt"].asString(), "2026-12-24T12:49:24.472801245Z");
    ASSERT_TRUE(c["restartCount"].isInt());
    EXPECT_EQ(c["restartCount"].asInt(), 3);
    EXPECT_EQ(c["healthStatus"].asString(), "healthy");
    EXPECT_EQ(c["runtime"].asString(), "podman");
    EXPECT_EQ(c["runtimeNamespace"].asString(), "k8s.io");
    EXPECT_EQ(c["mainPid"].asInt(), 4242);

    EXPECT_EQ(c["imageRef"].asString(), "velmora-test/busybox:b");
    EXPECT_EQ(c["hostname"].asString(), "web-host");
    ASSERT_EQ(c["networks"].size(), 1u);
    EXPECT_EQ(c["networks"][0]["name"].asString(), "bridge");
    EXPECT_EQ(c["networks"][0]["ipAddress"].asString(), "172.17.0.2");
    EXPECT_EQ(c["networks"][0]["ipv6Address"].asString(), "fd00::2");
    EXPECT_EQ(c["networks"][0]["macAddress"].asString(), "02:42:ac:11:00:02");
    EXPECT_EQ(c["createdAt"].asString(), "2026-12-24T12:49:24.228299271Z");
    EXPECT_EQ(c["finishedAt"].asString(), "2026-12-24T12:59:24Z");
    EXPECT_EQ(c["exitCode"].asInt(), 137);
    ASSERT_TRUE(c["oomKilled"].isBool());
    EXPECT_TRUE(c["oomKilled"].asBool());
    EXPECT_EQ(c["status"].asString(), "exited");
    ASSERT_TRUE(c["memoryLimit"].isInt64());
    // 8 << 30 is 8589934592, or 2 to the power of 33. Cut to 32 bits it would be 0, so this fails
    // if the limit passes through a narrower type on its way to the line.
    EXPECT_EQ(c["memoryLimit"].asInt64(), 8LL << 30);
    EXPECT_EQ(c["memorySwapLimit"].asInt64(), -1);
    EXPECT_EQ(c["cpuShares"].asInt64(), 512);
    EXPECT_EQ(c["cpuQuota"].asInt64(), 50000);
    EXPECT_EQ(c["cpuPeriod"].asInt64(), 100000);
    EXPECT_EQ(c["cpusetCpus"].asString(), "0-1");
    EXPECT_EQ(c["pidsLimit"].asInt64(), 50);
    ASSERT_EQ(c["tmpfsMounts"].size(), 1u);
    EXPECT_EQ(c["tmpfsMounts"][0]["destination"].asString(), "/run");
    EXPECT_EQ(c["tmpfsMounts"][0]["options"].asString(), "rw,noexec");
    ASSERT_EQ(c["deviceMappings"].size(), 1u);
    EXPECT_EQ(c["deviceMappings"][0]["pathOnHost"].asString(), "/dev/null");
    EXPECT_EQ(c["deviceMappings"][0]["pathInContainer"].asString(), "/dev/mynull");
    EXPECT_EQ(c["deviceMappings"][0]["permissions"].asString(), "r");
}

TEST(JsonLinesTest, ProcessLineCarriesEveryMemberWithItsType)
{
    Engine::ContainerProcInfo proc;
    proc.containerId = std::string(64, 'c');
    proc.pid = 4242;
    // Above 2147483647, the largest signed 32-bit value. Printed as a signed number it would
    // appear as -294967296, which the asUInt comparison below would not accept.
    proc.auxId = 4000000000u;
    proc.processPath = "/bin/busybox";
    proc.commName = "sleep";
    proc.auxValue = 18446744073709551615ull;  // start times are unsigned 64-bit
    proc.imageName = "velmora-test/busybox:latest";
    const std::string line = JsonLines::ProcessLine(false, proc);
    ExpectPlainLine(line);
    EXPECT_EQ(line.rfind("{\"event\":\"process\",\"added\":false,\"process\":{", 0), 0u) << line;
    const Json::Value value = Parse(line);
    EXPECT_EQ(value["event"].asString(), "process");
    EXPECT_FALSE(value["added"].asBool());
    const Json::Value& p = value["process"];
    // The names are written here in sorted order already, because getMemberNames returns them
    // sorted; a new member has to go into its alphabetical place.
    EXPECT_EQ(p.getMemberNames(), (std::vector<std::string>{"auxId", "auxValue", "commName", "containerId", "imageName",
                                                            "pid", "processPath"}));
    EXPECT_EQ(p["pid"].asInt(), 4242);
    EXPECT_EQ(p["auxId"].asUInt(), 4000000000u);
    // This is the largest unsigned 64-bit value. A double cannot hold it exactly and would round
    // it up to the next power of two, so the check fails if the number is ever printed or read as
    // floating point.
    EXPECT_EQ(p["auxValue"].asUInt64(), 18446744073709551615ull);
    EXPECT_EQ(p["commName"].asString(), "sleep");
}

// Whatever bytes a container or a process carries, the line stays one valid
// JSON line and the text reads back as its repaired form.
struct HostileCase {
    const char* name;
    // Held as std::string so that the NUL in one of the cases counts as content and does not end
    // the text.
    std::string bytes;
};

class HostileStringTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileStringTest, StaysOneValidJsonLine)
{
    const std::string& bytes = GetParam().bytes;
    Engine::ContainerInfo info = SampleContainer();
    // The same bytes go into a plain value, an array element, map keys, map values and a nested
    // record, since each of these takes its own way into the line. Keys matter as much as values:
    // an unrepaired key would spoil the line just the same.
    info.name = bytes;
    info.args = {bytes};
    info.namespaces = {{bytes, bytes}};
    info.mounts = {{bytes, "/d", bytes, true}};
    info.labels = {{bytes, bytes}};
    info.user = bytes;
    Engine::ContainerProcInfo proc;
    proc.commName = bytes;
    proc.processPath = bytes;

    // The repair function itself is checked against fixed results by SanitizeUtf8Test. Here it
    // only supplies the expected text, so this test shows that the line writers apply the same
    // repair to what they print.
    const std::string repaired = JsonLines::SanitizeUtf8(bytes);
    const std::string containerLine = JsonLines::ContainerLine(true, info);
    const std::string processLine = JsonLines::ProcessLine(true, proc);
    ExpectPlainLine(containerLine);
    ExpectPlainLine(processLine);
    const Json::Value c = Parse(containerLine)["container"];
    EXPECT_EQ(c["name"].asString(), repaired);
    EXPECT_EQ(c["args"][0].asString(), repaired);
    // The lookup uses the repaired text as key, so it succeeds only if the key was repaired like
    // the value. The std::string overload passes the length along, and a key with a NUL in it is
    // found too.
    EXPECT_EQ(c["namespaces"][repaired].asString(), repaired);
    EXPECT_EQ(c["mounts"][0]["mode"].asString(), repaired);
    EXPECT_EQ(c["labels"][repaired].asString(), repaired);
    EXPECT_EQ(c["user"].asString(), repaired);
    const Json::Value p = Parse(processLine)["process"];
    EXPECT_EQ(p["commName"].asString(), repaired);
    EXPECT_EQ(p["processPath"].asString(), repaired);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileStringTest,
                         testing::Values(HostileCase{"QuotesAndBackslashes", "a\"b\\c\"}{"},
                                         HostileCase{"LineBreaksAndTabs", "one\ntwo\r\tthree"},
                                         HostileCase{"NulAndControls", std::string("x\0\x01\x1F\x7F", 5)},
                                         HostileCase{"InvalidUtf8", "\xFF\xFE\xC0\xAF\xED\xA0\x80"},
                                         HostileCase{"TruncatedSequence", "name\xE2\x82"},
                                         HostileCase{"NonAsciiValid", "\xE5\xAE\xB9\xE5\x99\xA8\xF0\x9F\x90\xB3"},
                                         HostileCase{"LineSeparator",
                                                     "a\xE2\x80\xA8"
                                                     "b"},
                                         HostileCase{"Empty", ""}),
                         [](const testing::TestParamInfo<HostileCase>& param) {
                             return std::string(param.param.name);
                         });

// One payload text and the form in which it has to show up in the report line, either as a JSON
// value or as a string.
struct ReportCase {
    const char* name;
    std::string payload;
    bool parsed;           // payload present (else payloadText)
    std::string expected;  // compact JSON of payload, or the text of payloadText
};

class ReportLineTest : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportLineTest, ParsesThePayloadOrKeepsItAsText)
{
    // The type is an arbitrary label for this function: it has to appear unchanged in the line,
    // and it has no influence on how the payload is treated.
    const std::string line = JsonLines::ReportLine("container_collect_4", GetParam().payload);
    ExpectPlainLine(line);
    EXPECT_EQ(line.rfind("{\"event\":\"report\",\"type\":\"container_collect_4\",", 0), 0u) << line;
    const Json::Value value = Parse(line);
    EXPECT_EQ(value["event"].asString(), "report");
    EXPECT_EQ(value["type"].asString(), "container_collect_4");
    if (GetParam().parsed) {
        EXPECT_FALSE(value.isMember("payloadText"));
        // Writing the parsed payload again gives its compact form, so spacing in the input does
        // not count: {"container_type" : "nodocker"} with a blank before it and a line break after
        // it must come out as {"container_type":"nodocker"}.
        EXPECT_EQ(JsonLines::Write(value["payload"]), GetParam().expected);
    } else {
        // A line holds either payload or payloadText, never both, so a reader can tell from the
        // member's presence whether the payload was JSON.
        EXPECT_FALSE(value.isMember("payload"));
        EXPECT_EQ(value["payloadText"].asString(), GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportLineTest,
    testing::Values(ReportCase{"Docker", "{\"container_type\":\"docker\"}", true, "{\"container_type\":\"docker\"}"},
                    ReportCase{"NoDocker", " {\"container_type\" : \"nodocker\"}\n", true,
                               "{\"container_type\":\"nodocker\"}"},
                    ReportCase{"InvalidBytesInsideJson", "{\"k\\u00e9\xFF\":[\"\xC0\"]}", true,
                               "{\"k\\u00e9\\ufffd\":[\"\\ufffd\"]}"},
                    ReportCase{"NotJson", "docker", false, "docker"},
                    ReportCase{"TrailingGarbage", "{} {}", false, "{} {}"},
                    ReportCase{"TextWithInvalidBytes", "bad\xFF\n", false, "bad" + kReplacement + "\n"},
                    ReportCase{"Empty", "", false, ""},
                    // JsonCpp's reader throws past its nesting limit (1000).
                    ReportCase{"NestedBeyondReaderLimit", std::string(5000, '[') + std::string(5000, ']'), false,
                               std::string(5000, '[') + std::string(5000, ']')}),
    [](const testing::TestParamInfo<ReportCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------- module folder

class TemporaryFolder {
public:
    // tempName only yields an unused name and creates nothing, so the folder has to be made here
    // before Add can put files into it.
    TemporaryFolder() : path_(Poco::TemporaryFile::tempName()) { Poco::File(path_).createDirectories(); }
    // The recursive removal also takes what others have put into the folder, such as the output
    // files of an agent that was started with it.
    ~TemporaryFolder() { Poco::File(path_).remove(true); }
    const std::string& Path() const { return path_; }
    // Creates the file, or replaces its content if it exists, and returns its full path for use on
    // a command line. The stream is a temporary that closes at the end of its statement, so the
    // content is written out before the path is handed back.
    std::string Add(const std::string& name, const std::string& content = "") const
    {
        const std::string file = path_ + "/" + name;
        std::ofstream(file) << content;
        return file;
    }

private:
    std::string path_;
};

TEST(ModuleDirectoryTest, ProcessCollectionFirstThenModulesByName)
{
    TemporaryFolder folder;
    // Four of these must be left out: libframework.so lacks the _module ending, libx_module.so.1
    // has something after .so, lib_module.so has no name between lib and _module, and notes.txt
    // fits nowhere. They are created out of order so that the result cannot be sorted by chance.
    for (const char* name : {"libz_module.so", "liba_module.so", "libprocess_collect_module.so", "libframework.so",
                             "libx_module.so.1", "lib_module.so", "notes.txt", "libcontainer_module.so"}) {
        folder.Add(name);
    }
    // The name fits the pattern exactly, so only a check of the file type can keep it out of the
    // list.
    Poco::File(folder.Path() + "/libdir_module.so").createDirectories();  // not a file

    std::vector<std::string> names;
    for (const auto& path : Agent::ModuleDirectory::List(folder.Path())) {
        names.push_back(Poco::Path(path).getFileName());
        // The list must hold full paths, not bare names. forDirectory adds the closing separator
        // that parent() yields as well, so the two texts can be compared.
        EXPECT_EQ(Poco::Path(path).parent().toString(), Poco::Path::forDirectory(folder.Path()).toString());
    }
    // By name alone libprocess_collect_module.so would come third, after liba and libcontainer.
    // Its place at the front is the rule under test; the rest follow alphabetically.
    EXPECT_EQ(names, (std::vector<std::string>{"libprocess_collect_module.so", "liba_module.so",
                                               "libcontainer_module.so", "libz_module.so"}));
    // A folder that does not exist gives an empty list and no exception.
    EXPECT_TRUE(Agent::ModuleDirectory::List(folder.Path() + "/missing").empty());
}

// ---------------------------------------------------------------- the program

const std::string kAgent = std::string(CM_BUILD_BIN_DIR) + "/container-agent";

// container-agent as a child process, its output in files. The child points
// its engine client at a socket nobody serves, so these runs never touch the
// host's engine. With Input::Pipe its stdin is a pipe the test writes to and
// may close; otherwise it inherits the test's stdin.
class AgentProcess {
public:
    // Pipe is needed for Write and CloseInput to have an effect; with Inherit there is no
    // descriptor on the test's side.
    enum class Input { Inherit, Pipe };
    // Exit::AtOnce: the test makes the agent end without its stop, threads
    // still running. ThreadSanitizer's finalisation, which _exit runs too,
    // would call those threads leaked and change the exit code, so its
    // thread-leak report is turned off for that child alone.
    enum class Exit { Normal, AtOnce };
    // Output::UnreadPipe: stdout is a pipe the test never reads, so the
    // agent's writes block once it is full (Out() is then empty).
    enum class Output { File, UnreadPipe };

    // The child is started by the constructor. A constructor cannot report failure to the test by
    // a return value, so a failed start is recorded with ADD_FAILURE and leaves pid_ at -1, after
    // which Running gives false and WaitExit gives -1 at once.
    explicit AgentProcess(const std::vector<std::string>& args, Input input = Input::Inherit, Exit exit = Exit::Normal,
                          Output output = Output::File)
        : out_(folder_.Path() + "/out"), err_(folder_.Path() + "/err")
    {
        std::vector<std::string> argv{kAgent};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp;
        // Pointers into the strings are taken only after the last argument is in the vector. An
        // insertion after this point could move the strings and leave the child with dangling
        // arguments.
        for (auto& arg : argv) {
            argp.push_back(&arg[0]);
        }
        // posix_spawn finds the end of the argument list by this null pointer, and that of the
        // environment by the one below.
        argp.push_back(nullptr);

        std::vector<std::string> env = TestSupport::EnvironmentWithout("DOCKER_HOST");
        // The variable is set in the child's own environment list and not with setenv, so no other
        // test in this program sees the change.
        env.push_back(std::string("DOCKER_HOST=unix://") + TestSupport::kMissingSocket);
        if (exit == Exit::AtOnce) {
            const char* tsan = std::getenv("TSAN_OPTIONS");
            const std::string prefix = "TSAN_OPTIONS=";
            // The old entry is taken out before the new one goes in, so that the child does not
            // find two TSAN_OPTIONS entries and pick either of them.
            env.erase(std::remove_if(env.begin(), env.end(),
                                     [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; }),
                      env.end());
            // Options that were already set are kept and the new one follows after a colon:
            // halt_on_error=1 becomes halt_on_error=1:report_thread_leaks=0. Without earlier
            // options the colon is left out.
            env.push_back(std::string("TSAN_OPTIONS=") + (tsan != nullptr ? std::string(tsan) + ":" : "") +
                          "report_thread_leaks=0");
        }
        std::vector<char*> envp;
        // As with the arguments, the pointers are taken only when the list is complete, so every
        // change to env has to stay above this loop.
        for (auto& entry : env) {
            envp.push_back(&entry[0]);
        }
        envp.push_back(nullptr);

        int pipeFds[2] = {-1, -1};
        // The setting applies to the whole test program and stays in force after this object is
        // gone. Ignored signals are also inherited by a spawned program, so children started from
        // here on begin with SIGPIPE ignored.
        if (input == Input::Pipe) {
            // A child that has gone must fail a write, not end the test program.
            std::signal(SIGPIPE, SIG_IGN);
        }
        // O_CLOEXEC keeps both original descriptors out of the child; only the copy that dup2
        // places on descriptor 0 survives, because a duplicate does not carry the flag. Otherwise
        // the child would hold the writing end of its own input, and CloseInput could never bring
        // it to the end of input.
        if (input == Input::Pipe && pipe2(pipeFds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "cannot make the input pipe";
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (pipeFds[0] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
        }
        int outFds[2] = {-1, -1};
        if (output == Output::UnreadPipe && pipe2(outFds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "cannot make the output pipe";
        }
        // Either the pipe or the file becomes stdout. If the pipe could not be made, the
        // descriptors are still -1 and the child falls back to the file, with the failure already
        // recorded.
        if (outFds[1] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, outFds[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        // stderr goes to a file in both output modes, since WaitForLog and the failure messages
        // read it while stdout may be blocked.
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn returns the error number itself and does not report through errno, which is
        // why rc is what gets printed below.
        const int rc = posix_spawn(&pid_, kAgent.c_str(), &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The child has its own copy of the reading end by now. With the test's copy closed, a
        // write after the child has ended fails with EPIPE instead of filling a pipe that nobody
        // can empty.
        if (pipeFds[0] >= 0) {
            ::close(pipeFds[0]);
            input_ = pipeFds[1];
        }
        if (outFds[1] >= 0) {
            ::close(outFds[1]);
            // The reading end stays open without being read. If it were closed, the agent's writes
            // would fail at once, whereas the tests using this mode need them to block.
            unreadOutput_ = outFds[0];
        }
        if (rc != 0) {
            // After a failed posix_spawn the content of pid_ is not specified, and the rest of the
            // class takes a positive value to mean a child that has not been reaped.
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << kAgent << ": " << rc;
        }
    }

    ~AgentProcess()
    {
        CloseInput();
        // Runs only for a child that WaitExit has not reaped. Until it is reaped its process id
        // cannot be given to another process, so the signal reaches the right one even if the
        // child has already ended. The check also matters because kill takes -1 to mean every
        // process it may signal. The blocking waitpid afterwards leaves no zombie and makes sure
        // nobody writes to the folder when it is removed.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (unreadOutput_ >= 0) {
            ::close(unreadOutput_);
        }
    }

    // Writes to the child's stdin (Input::Pipe only).
    void Write(const std::string& text) const
    {
        ASSERT_GE(input_, 0);
        std::size_t done = 0;
        // A pipe may accept only part of the text, so the loop goes on from the first byte not yet
        // taken. With SIGPIPE ignored, a child that has gone shows as a result of -1, which ends
        // the call with a failure.
        while (done < text.size()) {
            const ssize_t wrote = ::write(input_, text.data() + done, text.size() - done);
            ASSERT_GT(wrote, 0) << "the agent's input pipe is closed";
            done += static_cast<std::size_t>(wrote);
        }
    }
    void CloseInput()
    {
        // Can be called repeatedly: the descriptor is set to -1 after the close, so the
        // destructor's call does nothing when a test has closed the input itself. A second close
        // could otherwise hit an unrelated descriptor that had been given the same number.
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
    }

    // True while the child has not ended (it is not reaped here).
    bool Running() const
    {
        // With WNOHANG, waitid succeeds whether or not the child has ended, so only si_pid tells
        // the two apart. It starts at zero here and is filled in once the child has ended. WNOWAIT
        // leaves the status in place for a later WaitExit.
        siginfo_t info{};
        return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    // Exit status once the child ends within bound; -1 when it ends by a
    // signal, -2 when it is still running at the bound.
    int WaitExit(std::chrono::seconds bound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        // The status is asked for before the deadline is looked at, so the child is checked at
        // least once even with a bound of zero.
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // Once reaped, the process id may be used again by the system. Forgetting it here
                // keeps the destructor from signalling a stranger, and a second WaitExit then
                // returns -1 straight away.
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                // The child is left running and pid_ is kept, so a test may still signal it or
                // wait again; otherwise the destructor kills it.
                return -2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Reached when there is no child to wait for: it never started, or an earlier call has
        // reaped it.
        return -1;
    }

    // Polls the child's stderr for text, up to bound.
    bool WaitForLog(const std::string& text, std::chrono::seconds bound) const
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            // The whole file is read again on each round, and the text is searched as a plain
            // substring. Whether the child still lives is not looked at, so if it ends without
            // logging the text, the wait lasts for the full bound.
            if (Err().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void Signal(int number) const { ::kill(pid_, number); }
    std::string Out() const { return Read(out_); }
    std::string Err() const { return Read(err_); }
    const TemporaryFolder& Folder() const { return folder_; }

private:
    // Returns what is in the file at this moment, which for a running child may stop in the middle
    // of a line. A file that cannot be opened gives an empty string.
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Must stay the first member: out_ and err_ are built from its path in the constructor. As
    // members are destroyed in reverse order, the folder also goes last, after the destructor body
    // has ended the child.
    TemporaryFolder folder_;
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
    int input_ = -1;
    int unreadOutput_ = -1;
};

// Generous bounds: they catch a hang, they do not measure speed.
constexpr std::chrono::seconds kExitBound{30};

TEST(AgentProgramTest, HelpPrintsTheOptionsAndExitsZero)
{
    AgentProcess agent({"--help"});
    // The exit status is asserted first, because only after the child has ended is its output file
    // sure to be complete.
    ASSERT_EQ(agent.WaitExit(kExitBound), 0) << agent.Err();
    const std::string out = agent.Out();
    for (const char* option :
         {"--watch", "--queries", "--config", "--log-level", "--duration", "--module-dir", "--help"}) {
        EXPECT_NE(out.find(option), std::string::npos) << option << " missing from\n" << out;
    }
}

TEST(AgentProgramTest, WatchWithDurationExitsZeroAndPrintsOnlyJsonLines)
{
    AgentProcess agent({"--watch", "--duration", "2"});
    ASSERT_EQ(agent.WaitExit(kExitBound), 0) << agent.Err();
    // No particular event is required here, and an empty output passes too. What counts is that
    // each line that was printed is a JSON object with an event, with nothing else such as log
    // text mixed in.
    std::istringstream lines(agent.Out());
    for (std::string line; std::getline(lines, line);) {
        ExpectPlainLine(line);
        const Json::Value value = Parse(line);
        EXPECT_TRUE(value["event"].isString()) << line;
    }
}

TEST(AgentProgramTest, RepeatedOptionsTakeTheLastValue)
{
    // The order of the values decides the result: if the first duration won, the run would last
    // 600 seconds, past the 30 of kExitBound, and WaitExit would return -2. Likewise, if the first
    // log level won, debug lines could reach stderr.
    AgentProcess agent(
        {"--watch", "--watch", "--duration", "600", "--duration", "0", "--log-level", "debug", "--log-level", "error"});
    EXPECT_EQ(agent.WaitExit(kExitBound), 0) << agent.Err();
    EXPECT_EQ(agent.Err().find("[Debug]"), std::string::npos) << agent.Err();
}

TEST(AgentProgramTest, StopSignalsEndTheRunWithZero)
{
    for (const int number : {SIGTERM, SIGINT}) {
        AgentProcess agent({"--watch", "--log-level", "information"});
        // The signal waits for this log line because one sent during start-up could meet the
        // default action, which ends the process by the signal and makes WaitExit return -1
        // instead of 0.
        ASSERT_TRUE(agent.WaitForLog("container-agent running", kExitBound)) << agent.Err();
        agent.Signal(number);
        EXPECT_EQ(agent.WaitExit(kExitBound), 0) << "signal " << number << "\n" << agent.Err();
        EXPECT_NE(agent.Err().find("stopping on signal"), std::string::npos) << agent.Err();
    }
}

// Module folders: an empty one and one whose only module is not a library.
// Both are logged and the host runs on.
TEST(AgentProgramTest, ModuleFolderProblemsAreLoggedAndTheHostRunsOn)
{
    struct Case {
        std::string file;
        std::string expectedLog;
    };
    for (const Case& c : {Case{"", "no module libraries"}, Case{"libbroken_module.so", "cannot load module"}}) {
        TemporaryFolder modules;
        // An empty file name stands for the first case, in which the folder is left without any
        // content.
        if (!c.file.empty()) {
            modules.Add(c.file, "not an ELF file");
        }
        // With the log level at error, finding the message also shows that it is logged at least
        // at that level. The duration of 0 lets the run end by itself, and exit status 0 shows
        // that the problem did not count as a failure.
        AgentProcess agent({"--module-dir", modules.Path(), "--duration", "0", "--log-level", "error"});
        EXPECT_EQ(agent.WaitExit(kExitBound), 0) << agent.Err();
        EXPECT_NE(agent.Err().find(c.expectedLog), std::string::npos) << agent.Err();
    }
}

// Lines of text whose "event" is "answer", parsed.
std::vector<Json::Value> AnswerLines(const std::string& out)
{
    std::vector<Json::Value> answers;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Every line is parsed, not only the answers, so a broken line of another kind fails the
        // test as well.
        const Json::Value value = Parse(line);
        if (value["event"].asString() == "answer") {
            answers.push_back(value);
        }
    }
    return answers;
}

// The answer lines once count of them have been printed, waiting up to bound.
std::vector<std::string> WaitForAnswers(const AgentProcess& agent, std::size_t count, std::chrono::seconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<std::string> answers;
    // The output is read at least once whatever the bound. Each round starts from the beginning of
    // the file, so the list has to be cleared or the earlier answers would be counted again. After
    // the deadline it returns what there is, possibly fewer than count, and leaves it to the
    // caller's comparison to show what is missing.
    do {
        answers.clear();
        std::istringstream lines(agent.Out());
        for (std::string line; std::getline(lines, line);) {
            // Compares the raw text and does not parse, so that the caller can check the exact
            // bytes of an answer. It relies on event being the first member of the line.
            if (line.rfind("{\"event\":\"answer\"", 0) == 0) {
                answers.push_back(line);
            }
        }
        if (answers.size() >= count) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return answers;
}

// The real host with the built modules and no engine (Podman and containerd
// turned off as well, so that engines running on the host do not count):
// every kind of query is answered from the (empty) module, those that wait
// for collection with "ready":false since none can start, a bad line gets an
// error, and the end of input ends the channel but not the agent.
TEST(AgentProgramTest, QueriesAreAnsweredAndTheEndOfInputLeavesTheAgentRunning)
{
    TemporaryFolder settings;
    // Both socket settings are present but empty, which is what keeps these two engines out of the
    // run; DOCKER_HOST is dealt with by AgentProcess.
    const std::string config =
        settings.Add("agent.properties", "container_module.podman_socket =\ncontainer_module.containerd_socket =\n");
    AgentProcess agent({"--watch", "--queries", "--config", config, "--log-level", "information"},
                       AgentProcess::Input::Pipe);
    ASSERT_TRUE(agent.WaitForLog("container-agent running", kExitBound)) << agent.Err();
    const std::string id(64, 'e');
    // Three queries arrive in one write, so the channel has to split the input at line breaks and
    // not take one read for one query.
    agent.Write("{\"query\":\"docker\"}\n{\"query\":\"container\",\"containerId\":\"" + id +
                "\"}\n{\"query\":\"process\",\"pid\":1}\n");
    // A query may come in pieces; the last one has no line break before the end of input.
    agent.Write("{\"query\":\"path\",\"containerId\":\"" + id + "\",");
    agent.Write("\"path\":\"/etc/passwd\"}\nnot a query\n{\"query\":\"docker\"}");
    // Without this the last query would stay an unfinished line: it has no line break, and only
    // the end of input tells the channel that it is complete.
    agent.CloseInput();
    const std::vector<std::string> answers = WaitForAnswers(agent, 6, kExitBound);
    // Six answers for six lines, in the order of the questions. The bad line takes its own place
    // as the fifth and does not keep the sixth from being answered. The comparison covers the
    // exact text, including the order of the members.
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "{\"event\":\"answer\",\"query\":\"docker\",\"connected\":false}",
                           "{\"event\":\"answer\",\"query\":\"container\",\"ready\":false,\"found\":false}",
                           "{\"event\":\"answer\",\"query\":\"process\",\"ready\":false,\"found\":false}",
                           "{\"event\":\"answer\",\"query\":\"path\",\"ready\":false,\"found\":false}",
                           "{\"event\":\"answer\",\"error\":\"not JSON\"}",
                           "{\"event\":\"answer\",\"query\":\"docker\",\"connected\":false}"}))
        << agent.Out();
    ASSERT_TRUE(agent.WaitForLog("query channel: end of input", kExitBound)) << agent.Err();
    // Checked only after the log has reported the end of input; earlier it would say nothing about
    // how the agent takes it.
    EXPECT_TRUE(agent.Running()) << "the end of input ended the agent";
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.WaitExit(kExitBound), 0) << agent.Err();
    for (const Json::Value& answer : AnswerLines(agent.Out())) {
        EXPECT_TRUE(answer["query"].isString() || answer["error"].isString());
    }
}

// A channel whose input stays open and silent does not hold up the stop,
// whether a signal or the end of --duration starts it.
TEST(AgentProgramTest, AnOpenSilentInputDoesNotHoldTheStop)
{
    // For the signal case the duration is 600 seconds, far beyond kExitBound, so only the signal
    // can end the run in time. In the other case it is 0 and the stop comes from the duration. The
    // pipe stays open in both until the destructor closes it.
    for (const bool bySignal : {true, false}) {
        AgentProcess agent({"--queries", "--log-level", "information", "--duration", bySignal ? "600" : "0"},
                           AgentProcess::Input::Pipe);
        if (bySignal) {
            ASSERT_TRUE(agent.WaitForLog("container-agent running", kExitBound)) << agent.Err();
            agent.Signal(SIGTERM);
        }
        EXPECT_EQ(agent.WaitExit(kExitBound), 0) << (bySignal ? "signal\n" : "duration\n") << agent.Err();
    }
}

// A stop that hangs (a task's UnInit that never returns) is ended by the next
// stop signal, with 128 + its number.
// A watcher that stops reading stdout holds up whoever writes to it, never
// the agent's log: the module's task keeps logging while a writer sits in a
// write to the full pipe.
TEST(AgentProgramTest, LoggingGoesOnWhileNobodyReadsStdout)
{
    TemporaryFolder settings;
    const std::string config =
        settings.Add("agent.properties", "agent_test_module.flood_stdout = true\nagent_test_module.tick_ms = 20\n");
    // The run is never stopped in an orderly way: its duration is longer than the test, and the
    // destructor kills it while its writer is still blocked.
    AgentProcess agent(
        {"--module-dir", AGENT_TEST_MODULE_DIR, "--config", config, "--log-level", "information", "--duration", "600"},
        AgentProcess::Input::Inherit, AgentProcess::Exit::AtOnce, AgentProcess::Output::UnreadPipe);
    // The line break is part of the searched text, so that a later line with tick 500 or the like
    // cannot match in place of tick 50.
    EXPECT_TRUE(agent.WaitForLog("agent_test_module: tick 50\n", kExitBound)) << agent.Err();
}

struct HangingStopCase {
    const char* name;
    bool afterDuration;  // the stop starts at the end of --duration, not by a first signal
    // Not used when afterDuration is true; the table has 0 there.
    int firstSignal;
    int secondSignal;
    // 128 plus the number of the second signal: SIGTERM is 15 and gives 143, SIGINT is 2 and gives
    // 130.
    int exitCode;
};

class HangingStopTest : public testing::TestWithParam<HangingStopCase> {};

TEST_P(HangingStopTest, NextStopSignalEndsTheAgentAtOnce)
{
    const HangingStopCase& c = GetParam();
    TemporaryFolder settings;
    const std::string config = settings.Add("agent.properties", "agent_test_module.block_stop = true\n");
    // A duration of 0 starts the stop by itself. With 600 it cannot come from the duration within
    // the bounds of this test, so the first signal must be what starts it.
    AgentProcess agent({"--module-dir", AGENT_TEST_MODULE_DIR, "--config", config, "--log-level", "information",
                        "--duration", c.afterDuration ? "0" : "600"},
                       AgentProcess::Input::Inherit, AgentProcess::Exit::AtOnce);
    if (!c.afterDuration) {
        ASSERT_TRUE(agent.WaitForLog("container-agent running", kExitBound)) << agent.Err();
        agent.Signal(c.firstSignal);
    }
    // The second signal may go out only when the stop is known to hang. Standard signals are not
    // queued, so two SIGTERMs in quick succession could arrive as one, and the agent would never
    // see the second.
    ASSERT_TRUE(agent.WaitForLog("agent_test_module: stop blocks", kExitBound)) << agent.Err();
    // Without this check, an agent that had ended by itself would be noticed only through its exit
    // code, and the cause would be harder to see.
    EXPECT_TRUE(agent.Running()) << "the stop was meant to hang";
    agent.Signal(c.secondSignal);
    EXPECT_EQ(agent.WaitExit(kExitBound), c.exitCode) << agent.Err();
    EXPECT_NE(agent.Err().find("exiting at once"), std::string::npos) << agent.Err();
}

// TermThenInt shows which of two different signals sets the code: the second, hence 130 and not
// 143. In TermAfterDuration the stop is already under way when SIGTERM comes, so the first signal
// the agent gets counts as the one that ends it.
INSTANTIATE_TEST_SUITE_P(Cases, HangingStopTest,
                         testing::Values(HangingStopCase{"TermThenTerm", false, SIGTERM, SIGTERM, 143},
                                         HangingStopCase{"IntThenInt", false, SIGINT, SIGINT, 130},
                                         HangingStopCase{"TermThenInt", false, SIGTERM, SIGINT, 130},
                                         HangingStopCase{"TermAfterDuration", true, 0, SIGTERM, 143}),
                         [](const testing::TestParamInfo<HangingStopCase>& param) {
                             return std::string(param.param.name);
                         });

// --config: the file's keys are in the application's configuration when the
// modules initialise (the test module logs what it reads there).
struct ConfigCase {
    const char* name;
    // The extension is part of the case, because the same setting is written differently in each
    // type of file.
    const char* file;
    const char* content;
    const char* expectedLog;
};

class ConfigFileTest : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigFileTest, ModulesSeeTheFilesKeys)
{
    const ConfigCase& c = GetParam();
    TemporaryFolder settings;
    const std::string config = settings.Add(c.file, c.content);
    // No log level is given, so the module's message has to be visible at the default level. The
    // duration of 0 is enough, since the keys are read while the modules initialise.
    AgentProcess agent({"--module-dir", AGENT_TEST_MODULE_DIR, "--config", config, "--duration", "0"});
    EXPECT_EQ(agent.WaitExit(kExitBound), 0) << agent.Err();
    EXPECT_NE(agent.Err().find(c.expectedLog), std::string::npos) << agent.Err();
}

// Both files lead to the same full key: the properties file spells out agent_test_module.echo,
// while the INI file has echo in the section agent_test_module. The value keeps its inner blank in
// both, and a comment line or a key of another module does not disturb the reading.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileTest,
    testing::Values(ConfigCase{"Properties", "agent.properties",
                               "# settings\nagent_test_module.echo = from properties\ncontainer_module.capacity = 64\n",
                               "agent_test_module: agent_test_module.echo=from properties"},
                    ConfigCase{"Ini", "agent.ini", "[agent_test_module]\necho = from ini\n",
                               "agent_test_module: agent_test_module.echo=from ini"}),
    [](const testing::TestParamInfo<ConfigCase>& param) { return std::string(param.param.name); });

// A configuration file that cannot be read or parsed stops the agent before
// anything is loaded: exit 64 with the reason.
struct BadConfigCase {
    const char* name;
    const char* file;  // created in a temporary folder unless null content
    // Null means that no file is created at all, which is how the missing file is produced. It is
    // ignored when folder is true.
    const char* content;
    bool folder;  // make a folder of that name instead of a file
};

class BadConfigTest : public testing::TestWithParam<BadConfigCase> {};

TEST_P(BadConfigTest, ExitsWith64AndSaysWhy)
{
    const BadConfigCase& c = GetParam();
    TemporaryFolder settings;
    // The path is put together even when nothing is created there, because the error message must
    // name it in every case.
    std::string path = settings.Path() + "/" + c.file;
    if (c.folder) {
        Poco::File(path).createDirectories();
    } else if (c.content != nullptr) {
        settings.Add(c.file, c.content);
    }
    // There is no duration, so an agent that accepted the file would keep running and WaitExit
    // would return -2. The information level is set so that the "container-agent running" line
    // would appear if the agent got that far, which gives the check for its absence a meaning.
    AgentProcess agent(
        {"--module-dir", AGENT_TEST_MODULE_DIR, "--config", path, "--watch", "--log-level", "information"});
    EXPECT_EQ(agent.WaitExit(kExitBound), 64);
    EXPECT_NE(agent.Err().find("cannot load configuration file " + path), std::string::npos) << agent.Err();
    EXPECT_EQ(agent.Err().find("container-agent running"), std::string::npos) << agent.Err();
    // Nothing may be printed on stdout although --watch is given; the reason goes to stderr alone.
    EXPECT_EQ(agent.Out(), "");
}

// UnknownType holds a line that would do in a properties file, so it is the extension that gets it
// refused. The JSON file is well formed and is refused all the same. The XML file has a known type
// but lacks its closing tag, which covers the failure while parsing.
INSTANTIATE_TEST_SUITE_P(Cases, BadConfigTest,
                         testing::Values(BadConfigCase{"Missing", "absent.properties", nullptr, false},
                                         BadConfigCase{"Folder", "settings.properties", nullptr, true},
                                         BadConfigCase{"UnknownType", "agent.conf", "a = 1\n", false},
                                         BadConfigCase{"Json", "agent.json", "{\"a\": 1}\n", false},
                                         BadConfigCase{"MalformedXml", "agent.xml", "<config><a>1</config>", false}),
                         [](const testing::TestParamInfo<BadConfigCase>& param) {
                             return std::string(param.param.name);
                         });

struct BadUsageCase {
    const char* name;
    std::vector<std::string> args;
};

class BadUsageTest : public testing::TestWithParam<BadUsageCase> {};

TEST_P(BadUsageTest, PrintsUsageOnStderrAndExits64)
{
    AgentProcess agent(GetParam().args);
    EXPECT_EQ(agent.WaitExit(kExitBound), 64);
    // Here the usage text goes to stderr and stdout stays empty, whereas --help prints the options
    // on stdout and exits with 0.
    EXPECT_NE(agent.Err().find("usage:"), std::string::npos) << agent.Err();
    EXPECT_EQ(agent.Out(), "");
}

// A folder that does not exist counts as wrong usage, unlike an existing one without modules,
// which is only logged. DurationWithoutValue puts the option last so that no argument is left to
// serve as its value.
INSTANTIATE_TEST_SUITE_P(Cases, BadUsageTest,
                         testing::Values(BadUsageCase{"UnknownOption", {"--bogus"}},
                                         BadUsageCase{"UnknownLevel", {"--log-level", "loud"}},
                                         BadUsageCase{"DurationNotANumber", {"--duration", "soon"}},
                                         BadUsageCase{"NegativeDuration", {"--duration", "-1"}},
                                         BadUsageCase{"DurationWithoutValue", {"--watch", "--duration"}},
                                         BadUsageCase{"MissingModuleFolder", {"--module-dir", "/nonexistent/modules"}},
                                         BadUsageCase{"StrayArgument", {"--watch", "extra"}}),
                         [](const testing::TestParamInfo<BadUsageCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
