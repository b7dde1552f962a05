// Inspection functions on small documents, on the captured real documents
// under fixtures/docker, and against the fake engine (request counts).
#include <climits>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include "DockerUtil.h"
#include "ModuleLog.h"
#include "sdk/DockerClient.h"
#include "support/FakeDockerEngine.h"
#include "support/Fixtures.h"
#include "support/LogCapture.h"
#include "support/RecordDump.h"
#include "support/ScriptedDockerClient.h"

namespace {

// Binding by reference gives the loader a short local name without a wrapper. It needs
// DockerFixture to be one callable, because auto cannot pick from a set of overloads.
const auto& LoadFixture = TestSupport::DockerFixture;

using TestSupport::Dump;
using TestSupport::List;

const auto& ParseText = TestSupport::TestJson;

// Renders the ports as "(container,host,protocol)" in vector order, so one string comparison
// checks values, count and order together. The host address is left out, which is why a port
// published on IPv4 and IPv6 with the same number shows up as two equal groups, as in
// "(80,8080,tcp)(80,8080,tcp)".
std::string Ports(const Engine::ContainerInfo& r)
{
    std::ostringstream o;
    for (const auto& p : r.ports) {
        o << "(" << p.containerPort << "," << p.hostPort << "," << p.protocol << ")";
    }
    return o.str();
}

using ScriptedClient = TestSupport::ScriptedDockerClient;

// ------------------------------------------------------------------ logging
// Runs first: the logger pointer is cached for the life of the process.

TEST(DockerUtilLogger, NullAnswerIsNotCachedAndFirstCallsAgree)
{
    // The null answer can only be seen while no logger of this name is registered. Poco keeps
    // loggers for the whole process, so once another test has created this one the case is skipped
    // instead of failing.
    if (Poco::Logger::has("container_module") != nullptr) {
        GTEST_SKIP() << "the module logger already exists in this process";
    }
    // This call must come before the logger is registered below: if the null answer were cached,
    // the threads further down would get null as well.
    EXPECT_EQ(DockerUtil::GetLoggerPtr(), nullptr);
    EXPECT_FALSE(Engine::ModuleLog::IsLogEnabled(Poco::Message::PRIO_FATAL));
    // There is no expectation here. The check is that writing without a logger returns normally
    // and lets the test go on.
    Engine::ModuleLog::WriteLog(Poco::Message::PRIO_FATAL, "nobody listens", __FILE__, __LINE__);

    Poco::Logger& logger = Poco::Logger::get("container_module");
    // Sized up front so that each thread writes its own element. The vector does not grow while
    // the threads run, so no lock is needed.
    std::vector<Poco::Logger*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop variable changes while the threads are
        // already running. The eight calls may overlap, which exercises the first successful
        // lookup under concurrency.
        threads.emplace_back([&seen, i] { seen[i] = DockerUtil::GetLoggerPtr(); });
    }
    // Joining comes before the reads below; without it they would race with the writes to seen,
    // and destroying a joinable std::thread would end the process.
    for (auto& t : threads) {
        t.join();
    }
    for (Poco::Logger* p : seen) {
        EXPECT_EQ(p, &logger);
    }
}

// Three messages are sent at a level of INFORMATION and two arrive, since the debug one is
// filtered. The first goes through WriteLog with a given path and line, the others through the
// macros, which supply their own file.
TEST(DockerUtilLogger, MessageCarriesSourceBaseNameLineAndPriority)
{
    TestSupport::LogCapture capture("container_module", Poco::Message::PRIO_INFORMATION);
    Engine::ModuleLog::WriteLog(Poco::Message::PRIO_WARNING, "a warning", "/some/dir/File.cpp", 42);
    CONTAINER_LOG_DEBUG("filtered %s", std::string("out"));
    CONTAINER_LOG_INFO("value %s and %d", std::string("x"), 7);
    const auto entries = capture.Entries();
    // Fatal on purpose: the checks below index into entries, which would be out of bounds if a
    // message were missing.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].source, "container_module");
    EXPECT_EQ(entries[0].text, "a warning");
    EXPECT_EQ(entries[0].priority, Poco::Message::PRIO_WARNING);
    // Only the last path component is kept, so "/some/dir/File.cpp" becomes "File.cpp".
    EXPECT_EQ(entries[0].file, "File.cpp");
    EXPECT_EQ(entries[0].line, 42);
    EXPECT_EQ(entries[1].text, "value x and 7");
    // The macro takes the file it is expanded in, so this expectation has to follow if this source
    // file is renamed.
    EXPECT_EQ(entries[1].file, "DockerUtilTest.cpp");
    EXPECT_EQ(entries[1].priority, Poco::Message::PRIO_INFORMATION);
}

// Counts how often a log argument is evaluated. The macros have to test the level before they
// touch their arguments; with plain function calls, text() would run even for a message that is
// dropped.
TEST(DockerUtilLogger, NothingIsBuiltBelowTheLoggersLevel)
{
    TestSupport::LogCapture capture("container_module", Poco::Message::PRIO_INFORMATION);
    int built = 0;
    const auto text = [&built] {
        ++built;
        return std::string("x");
    };
    EXPECT_FALSE(Engine::ModuleLog::IsLogEnabled(Poco::Message::PRIO_DEBUG));
    // Debug lies below the capture's INFORMATION level, so text() must not run and built stays 0.
    // The same argument at INFORMATION then raises it to 1.
    CONTAINER_LOG_DEBUG("%s", text());
    EXPECT_EQ(built, 0);
    CONTAINER_LOG_INFO("%s", text());
    EXPECT_EQ(built, 1);
    EXPECT_EQ(capture.Texts(), std::vector<std::string>{"x"});
}

// A channel that fails on each message it receives, to bring an exception out of the logger while
// a log call is in progress.
class ThrowingChannel : public Poco::Channel {
public:
    void log(const Poco::Message&) override { throw std::runtime_error("channel broken"); }
};

TEST(DockerUtilLogger, ExceptionsOfTheLoggerAreSwallowed)
{
    Poco::Logger& logger = Poco::Logger::get("container_module");
    // The logger is shared by the whole process, so its channel and level are saved here and put
    // back at the end. Otherwise log calls in later tests would run into the throwing channel.
    Poco::Channel::Ptr previous = logger.getChannel();
    const int previousLevel = logger.getLevel();
    // The Poco pointer takes over the reference the new object starts with, so the channel needs
    // no explicit delete.
    logger.setChannel(Poco::Channel::Ptr(new ThrowingChannel));
    // The level must let debug messages through. With a stricter one the message would be dropped
    // before it reached the channel, and the test would pass without an exception having been
    // raised.
    logger.setLevel(Poco::Message::PRIO_DEBUG);
    EXPECT_NO_THROW(Engine::ModuleLog::WriteLog(Poco::Message::PRIO_DEBUG, "x", __FILE__, __LINE__));
    // No container is registered with this client, so the inspection fails and takes its logging
    // path. The caller must still get a plain false, not the channel's exception.
    ScriptedClient client;
    Engine::ContainerInfo info;
    EXPECT_FALSE(DockerUtil::GetContainerInfo(client, "missing", info));
    logger.setChannel(previous);
    logger.setLevel(previousLevel);
}

// ------------------------------------------------------------------ port rules

struct UnsignedCase {
    const char* text;
    bool ok;
    // Compared only when ok is true. For a refused text the test expects the output variable to
    // keep its old value.
    uint32_t value;
};

class UnsignedPortRule : public ::testing::TestWithParam<UnsignedCase> {};

TEST_P(UnsignedPortRule, FollowsTheStrictDecimalRule)
{
    const UnsignedCase& c = GetParam();
    // A start value that no row produces, so a parser that writes its output before it has
    // accepted the text is caught. Callers may rely on their variable being unchanged after a
    // false result.
    uint32_t value = 12345;
    EXPECT_EQ(DockerUtil::ParseUnsignedPort(c.text, value), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(value, c.ok ? c.value : 12345u) << "'" << c.text << "'";
}

// The limit is 4294967295 / 10 = 429496729: once the value so far exceeds it, a further character
// is refused. "429496729,5" passes, as 429496729 is not above the limit at the comma and the 5
// then gives 4294967295. "429496730," fails at its comma, though the number itself would fit.
// "4294967296" fails on its last digit, which would overflow. Leading white space is skipped,
// trailing white space is not, and a lone "+" counts as 0 while a lone "-" is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnsignedPortRule,
    ::testing::Values(UnsignedCase{"80", true, 80}, UnsignedCase{"  \t\n80", true, 80}, UnsignedCase{"80 ", false, 0},
                      UnsignedCase{"8,000", true, 8000}, UnsignedCase{",8,0,", true, 80},
                      UnsignedCase{"0080", true, 80}, UnsignedCase{"+", true, 0}, UnsignedCase{"+443", true, 443},
                      UnsignedCase{"-", false, 0}, UnsignedCase{"-1", false, 0}, UnsignedCase{"", false, 0},
                      UnsignedCase{"   ", false, 0}, UnsignedCase{"++1", false, 0}, UnsignedCase{"+-1", false, 0},
                      UnsignedCase{"0x50", false, 0}, UnsignedCase{"8 0", false, 0},
                      UnsignedCase{"4294967295", true, 4294967295u}, UnsignedCase{"4,294,967,295", true, 4294967295u},
                      UnsignedCase{"4294967296", false, 0}, UnsignedCase{"42949672950", false, 0},
                      // The limit is checked before every character, commas too.
                      UnsignedCase{"429496729,5", true, 4294967295u}, UnsignedCase{"4294967295,", false, 0},
                      UnsignedCase{"429496730,", false, 0}));

struct SignedCase {
    const char* text;
    bool ok;
    int32_t value;
};

class SignedPortRule : public ::testing::TestWithParam<SignedCase> {};

TEST_P(SignedPortRule, FollowsTheStrictDecimalRule)
{
    const SignedCase& c = GetParam();
    // As in the unsigned test, the start value shows whether a refused text left the output alone.
    int32_t value = 12345;
    EXPECT_EQ(DockerUtil::ParseSignedPort(c.text, value), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(value, c.ok ? c.value : 12345) << "'" << c.text << "'";
}

// Unlike the unsigned rule, a lone "-" is accepted here and gives 0. The range is not symmetric:
// "-2147483648" is accepted while "2147483648" is not. The comma rule is the same: "214748364,7"
// reaches 2147483647, but "2147483647," is refused because the value is already above 214748364
// when the comma is read.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignedPortRule,
    ::testing::Values(SignedCase{"8080", true, 8080}, SignedCase{" 8080", true, 8080}, SignedCase{"8080 ", false, 0},
                      SignedCase{"-5", true, -5}, SignedCase{"+5", true, 5}, SignedCase{"-", true, 0},
                      SignedCase{"+", true, 0}, SignedCase{" -", true, 0}, SignedCase{"- 5", false, 0},
                      SignedCase{"--5", false, 0}, SignedCase{"", false, 0}, SignedCase{"  ", false, 0},
                      SignedCase{"1e3", false, 0}, SignedCase{"49,153", true, 49153},
                      SignedCase{"2147483647", true, INT32_MAX}, SignedCase{"2147483648", false, 0},
                      SignedCase{"-2147483648", true, INT32_MIN}, SignedCase{"-2147483649", false, 0},
                      SignedCase{"21474836470", false, 0}, SignedCase{"214748364,7", true, INT32_MAX},
                      SignedCase{"2147483647,", false, 0}));

// ------------------------------------------------------------------ network settings

struct PortsCase {
    // Also used as the generated test name, so it must be unique in its table and contain only
    // letters, digits and underscores.
    const char* name;
    const char* settings;  // the "NetworkSettings" object
    const char* ports;     // expected entries
    // The count of port keys that are dropped, each with one log message. A host port that cannot
    // be parsed does not count, because its entry is kept with -1.
    int keyFailures;       // keys logged as not parseable
};

class NetworkSettingsTable : public ::testing::TestWithParam<PortsCase> {};

TEST_P(NetworkSettingsTable, GivesTheEntriesInSortedKeyOrder)
{
    const PortsCase& c = GetParam();
    // Has to exist before the call, since it sees only what is logged during its lifetime. The
    // parse failures are logged at debug priority, so the default capture level must let that
    // through.
    TestSupport::LogCapture capture;
    Engine::ContainerInfo info;
    DockerUtil::GetContainerNetworkSettings(ParseText(c.settings), info);
    EXPECT_EQ(Ports(info), c.ports);
    EXPECT_EQ(capture.Count("Get local port by json failed! Key = {"), c.keyFailures);
}

// Keys come in byte order, not numeric order: "443/tcp" precedes "80/tcp" because '4' sorts before
// '8'. In host_port_texts the eight bindings give eight entries: "-" and "+" count as 0, "-5"
// stays -5, and the empty text, "abc", the missing member, the bare number 5 and " 7 " with its
// trailing space all give -1. A key needs a port and a protocol: "83//udp" still yields both,
// while "80/" lacks the protocol and is dropped. Seven of the eight keys in
// bad_keys_skipped_others_kept fail, and "90/tcp" survives them.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkSettingsTable,
    ::testing::Values(
        PortsCase{"ipv4_and_ipv6_same_port",
                  R"({"Ports":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"},{"HostIp":"::","HostPort":"8080"}]}})",
                  "(80,8080,tcp)(80,8080,tcp)", 0},
        PortsCase{
            "ipv4_and_ipv6_different_ports",
            R"({"Ports":{"53/udp":[{"HostIp":"0.0.0.0","HostPort":"49153"},{"HostIp":"::","HostPort":"49154"}]}})",
            "(53,49153,udp)(53,49154,udp)", 0},
        PortsCase{"sorted_byte_order", R"({"Ports":{"80/tcp":[{"HostPort":"8080"}],"443/tcp":[{"HostPort":"8443"}]}})",
                  "(443,8443,tcp)(80,8080,tcp)", 0},
        // Each unpublished port gets its own entry, wherever it sorts.
        PortsCase{"unpublished_after_published",
                  R"({"Ports":{"80/tcp":[{"HostPort":"8080"}],"9000/tcp":null,"9001/tcp":[]}})",
                  "(80,8080,tcp)(9000,-1,tcp)(9001,-1,tcp)", 0},
        PortsCase{"unpublished_bindings_not_an_array", R"({"Ports":{"1/tcp":"x","2/tcp":{}}})", "(1,-1,tcp)(2,-1,tcp)",
                  0},
        PortsCase{
            "host_port_texts",
            R"({"Ports":{"1/tcp":[{"HostPort":""},{"HostPort":"-"},{"HostPort":"+"},{"HostPort":"-5"},{"HostPort":"abc"},{},5,{"HostPort":" 7 "}]}})",
            "(1,-1,tcp)(1,0,tcp)(1,0,tcp)(1,-5,tcp)(1,-1,tcp)(1,-1,tcp)(1,-1,tcp)(1,-1,tcp)", 0},
        PortsCase{"key_forms", R"({"Ports":{" 81/tcp":null,"8,000/tcp":null,"82/tcp/extra":null,"83//udp":null}})",
                  "(81,-1,tcp)(8000,-1,tcp)(82,-1,tcp)(83,-1,udp)", 0},
        PortsCase{
            "bad_keys_skipped_others_kept",
            R"({"Ports":{"tcp":null,"/tcp":null,"-1/tcp":null,"abc/tcp":null,"4294967296/tcp":null,"80 /tcp":null,"80/":null,"90/tcp":[{"HostPort":"9090"}]}})",
            "(90,9090,tcp)", 7},
        PortsCase{"ports_not_an_object", R"({"Ports":[{"80/tcp":null}],"SandboxKey":"/x"})", "", 0},
        PortsCase{"no_ports", R"({})", "", 0}, PortsCase{"settings_not_an_object", R"([1,2])", "", 0}),
    [](const ::testing::TestParamInfo<PortsCase>& param) { return std::string(param.param.name); });

// A bad port key must not stop the rest of the section: the sandbox key is still filled in, and
// exactly one debug message names the key in braces.
TEST(DockerUtilNetwork, SandboxKeyAndKeyFailureLogText)
{
    TestSupport::LogCapture capture;
    Engine::ContainerInfo info;
    DockerUtil::GetContainerNetworkSettings(
        ParseText(R"({"Ports":{"x/tcp":null},"SandboxKey":"/var/run/docker/netns/abc"})"), info);
    EXPECT_EQ(info.sandboxKey, "/var/run/docker/netns/abc");
    // Fatal, because the next two lines read the first entry.
    ASSERT_EQ(capture.Entries().size(), 1u);
    EXPECT_EQ(capture.Entries()[0].text, "Get local port by json failed! Key = {x/tcp}");
    EXPECT_EQ(capture.Entries()[0].priority, Poco::Message::PRIO_DEBUG);
}

// ------------------------------------------------------------------ host configuration and mounts

struct ModeCase {
    const char* value;
    const char* mode;
    // The container whose namespace is joined. A value fills either the mode or the parent, and
    // the other one keeps its former content.
    const char* parent;
};

class ModeOrParentTable : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeOrParentTable, SplitsOneModeValue)
{
    const ModeCase& c = GetParam();
    // Both outputs start with a marker text so the table can tell "written as empty" from "not
    // written". For the value "" the mode becomes empty while the parent keeps the marker.
    std::string mode = "untouched";
    std::string parent = "untouched";
    DockerUtil::GetModeOrParent(c.value, mode, parent);
    EXPECT_EQ(mode, c.mode) << c.value;
    EXPECT_EQ(parent, c.parent) << c.value;
}

// A parent is recognised only for the exact lower-case prefix "container" followed by one further
// piece, which is trimmed: "container: \tweb  " gives "web". With a second colon, as in
// "container:a:b", the whole text is taken as a mode, and so is "Container:web".
INSTANTIATE_TEST_SUITE_P(Cases, ModeOrParentTable,
                         ::testing::Values(ModeCase{"host", "host", "untouched"}, ModeCase{"", "", "untouched"},
                                           ModeCase{"container:web", "untouched", "web"},
                                           ModeCase{"container: \tweb  ", "untouched", "web"},
                                           ModeCase{"container:a:b", "container:a:b", "untouched"},
                                           ModeCase{"Container:web", "Container:web", "untouched"},
                                           ModeCase{"CONTAINER:web", "CONTAINER:web", "untouched"},
                                           ModeCase{"shareable", "shareable", "untouched"}));

struct HostConfigCase {
    const char* name;
    const char* hostConfig;
    // privileged|publishAllPorts|capAdd|securityOpt|pid/parent|ipc/parent|net/parent
    const char* expected;
};

// Packs the whole host configuration into one line so that a table row can state it as text. The
// flags print as 0 or 1. List also puts '|' between elements, so its brackets are what separates a
// list from the neighbouring fields.
std::string HostConfigSummary(const Engine::ContainerInfo& i)
{
    return std::to_string(i.privileged) + "|" + std::to_string(i.publishAllPorts) + "|" + List(i.capAdd) + "|" +
           List(i.securityOpt) + "|" + i.pidMode + "/" + i.pidParent + "|" + i.ipcMode + "/" + i.ipcParent + "|" +
           i.networkMode + "/" + i.networkParent;
}

class HostConfigTable : public ::testing::TestWithParam<HostConfigCase> {};

TEST_P(HostConfigTable, FillsFlagsListsAndModes)
{
    // A fresh record for each row, because the lists are appended to and would otherwise collect
    // the values of earlier rows.
    Engine::ContainerInfo info;
    DockerUtil::GetContainerHostConfig(ParseText(GetParam().hostConfig), info);
    EXPECT_EQ(HostConfigSummary(info), GetParam().expected);
}

// Both flags fall back to true when the section or the member is missing, and the text "false"
// gives true as well; only a real JSON false yields 0. Capabilities are lower-cased whole, but a
// security option only up to its '=': "Label=Disable" becomes "label=Disable". List elements that
// are objects, arrays or null are kept as empty strings, so {"a":1}, ["B"], null and "C" give
// "[|||c]".
INSTANTIATE_TEST_SUITE_P(
    Cases, HostConfigTable,
    ::testing::Values(
        HostConfigCase{"missing", "null", "1|1|[]|[]|/|/|/"}, HostConfigCase{"not_an_object", "[1]", "1|1|[]|[]|/|/|/"},
        HostConfigCase{"cli_form",
                       R"({"CapAdd":["CAP_SYS_PTRACE","Net_Admin"],"SecurityOpt":["no-new-privileges","Label=Disable"],
                           "Privileged":false,"PublishAllPorts":false,"PidMode":"host","IpcMode":"shareable","NetworkMode":"bridge"})",
                       "0|0|[cap_sys_ptrace|net_admin]|[no-new-privileges|label=Disable]|host/|shareable/|bridge/"},
        HostConfigCase{"parents",
                       R"({"PidMode":"container:a1","IpcMode":"container: b2 ","NetworkMode":"container:c3"})",
                       "1|1|[]|[]|/a1|/b2|/c3"},
        HostConfigCase{"null_lists_and_odd_types",
                       R"({"CapAdd":null,"SecurityOpt":"x","Privileged":"false","PublishAllPorts":1,"PidMode":5})",
                       "1|1|[]|[]|5/|/|/"},
        HostConfigCase{"odd_list_elements", R"({"CapAdd":[{"a":1},["B"],null,"C"]})", "1|1|[|||c]|[]|/|/|/"}),
    [](const ::testing::TestParamInfo<HostConfigCase>& param) { return std::string(param.param.name); });

struct MountsCase {
    const char* name;
    const char* document;
    const char* expected;
};

class MountsTable : public ::testing::TestWithParam<MountsCase> {};

TEST_P(MountsTable, KeepsMountsWithSourceAndDestination)
{
    Engine::ContainerInfo info;
    // Takes the whole container document, unlike the network and host configuration functions
    // above, which are handed their own section.
    DockerUtil::GetContainerMounts(ParseText(GetParam().document), info);
    std::string out;
    for (const auto& m : info.mounts) {
        out += "(" + m.source + "," + m.destination + "," + m.mode + "," + std::to_string(m.rw) + ")";
    }
    EXPECT_EQ(out, GetParam().expected);
}

// "RW" decides when it is present. Without it the mode is split at commas and a piece equal to
// "ro" makes the mount read-only: "Z,ro" gives 0, while "rox,rw" gives 1 because "rox" is not
// "ro". With neither, the mount is writable. Entries lacking a source or a destination are
// dropped, and the others keep their document order.
INSTANTIATE_TEST_SUITE_P(
    Cases, MountsTable,
    ::testing::Values(
        MountsCase{"bind_ro", R"({"Mounts":[{"Source":"/h","Destination":"/c","Mode":"ro","RW":false}]})",
                   "(/h,/c,ro,0)"},
        MountsCase{"missing_rw_and_mode", R"({"Mounts":[{"Source":"/h","Destination":"/c"}]})", "(/h,/c,,1)"},
        // Podman leaves the mode empty; "RW" alone tells a read-only mount.
        MountsCase{"podman_ro_empty_mode", R"({"Mounts":[{"Source":"/h","Destination":"/c","Mode":"","RW":false}]})",
                   "(/h,/c,,0)"},
        MountsCase{"podman_rw_empty_mode", R"({"Mounts":[{"Source":"/h","Destination":"/c","Mode":"","RW":true}]})",
                   "(/h,/c,,1)"},
        MountsCase{"docker_modes_kept",
                   R"({"Mounts":[{"Source":"/h","Destination":"/c","Mode":"z","RW":true},
                                 {"Source":"/h","Destination":"/d","Mode":"ro,Z","RW":false}]})",
                   "(/h,/c,z,1)(/h,/d,ro,Z,0)"},
        MountsCase{"rw_missing_mode_read_only",
                   R"({"Mounts":[{"Source":"/h","Destination":"/c","Mode":"Z,ro"},
                                 {"Source":"/h","Destination":"/d","Mode":"rox,rw"}]})",
                   "(/h,/c,Z,ro,0)(/h,/d,rox,rw,1)"},
        MountsCase{"empty_source_or_destination_skipped",
                   R"({"Mounts":[{"Source":"","Destination":"/v","RW":false},{"Destination":"/w"},{"Source":"/s"},
                                 {"Source":"/a","Destination":"/b","RW":true}]})",
                   "(/a,/b,,1)"},
        MountsCase{"order_kept",
                   R"({"Mounts":[{"Source":"/2","Destination":"/b"},{"Source":"/1","Destination":"/a"}]})",
                   "(/2,/b,,1)(/1,/a,,1)"},
        MountsCase{"mounts_not_an_array", R"({"Mounts":{"Source":"/h","Destination":"/c"}})", ""},
        MountsCase{"odd_elements", R"({"Mounts":[5,null,"x",[1]]})", ""}, MountsCase{"none", R"({})", ""}),
    [](const ::testing::TestParamInfo<MountsCase>& param) { return std::string(param.param.name); });

// ------------------------------------------------------------------ root file system from the document

struct RootFsCase {
    const char* name;
    const char* driver;
    // The text of the "GraphDriver" section alone; "null" plays the part of a document without
    // one.
    const char* graphDriver;
    // The root path already in the record. The no_graph_driver row shows that it survives when the
    // document has nothing to offer.
    const char* before;
    const char* rootfs;
    int dataFailures;
};

class RootFsTable : public ::testing::TestWithParam<RootFsCase> {};

// The driver comes from the record, not from the document, so storageDriver must be set before
// GetContainerRootFs is called.
TEST_P(RootFsTable, FollowsTheDriverTable)
{
    const RootFsCase& c = GetParam();
    TestSupport::LogCapture capture;
    Engine::ContainerInfo info;
    info.storageDriver = c.driver;
    info.rootfs = c.before;
    DockerUtil::GetContainerRootFs(ParseText(c.graphDriver), info);
    EXPECT_EQ(info.rootfs, c.rootfs);
    EXPECT_EQ(capture.Count("Get container data failed"), c.dataFailures);
    // Covers each captured message, so an additional one at another priority fails the row even
    // though the count above looks only at one text.
    for (const auto& entry : capture.Entries()) {
        EXPECT_EQ(entry.priority, Poco::Message::PRIO_INFORMATION);
    }
}

// A missing or malformed "Data" is logged once, whereas a "Data" object without the wanted member
// is silent and leaves the path empty. For devicemapper the piece after the last '-' is used:
// "docker-8:1-1234-abc123" gives "abc123", and a name without '-' is used whole. For aufs the
// document is ignored and the root stays empty here; the mount-id lookup in GetRootfsPath has a
// rule for that driver. Driver names must match in case.
INSTANTIATE_TEST_SUITE_P(
    Cases, RootFsTable,
    ::testing::Values(
        RootFsCase{"overlay2_merged", "overlay2", R"({"Data":{"MergedDir":"/m/merged"}})", "", "/m/merged", 0},
        RootFsCase{"overlay_merged", "overlay", R"({"Data":{"MergedDir":"/o/merged"}})", "", "/o/merged", 0},
        RootFsCase{"overlay_without_merged", "overlay", R"({"Data":{}})", "", "", 0},
        RootFsCase{"overlay2_without_data", "overlay2", R"({"Name":"overlay2"})", "", "", 1},
        RootFsCase{"no_graph_driver", "overlay2", "null", "kept", "kept", 1},
        RootFsCase{"data_not_an_object", "overlay2", R"({"Data":"x"})", "", "", 1},
        RootFsCase{"devicemapper_last_piece", "devicemapper", R"({"Data":{"DeviceName":"docker-8:1-1234-abc123"}})", "",
                   "/var/lib/docker/devicemapper/mnt/abc123/rootfs", 0},
        RootFsCase{"devicemapper_one_piece", "devicemapper", R"({"Data":{"DeviceName":"abc"}})", "",
                   "/var/lib/docker/devicemapper/mnt/abc/rootfs", 0},
        RootFsCase{"devicemapper_empty_name", "devicemapper", R"({"Data":{}})", "", "", 0},
        RootFsCase{"aufs_ignores_document", "aufs", R"({"Data":{"MergedDir":"/x"}})", "", "", 0},
        RootFsCase{"other_driver", "vfs", R"({"Data":{"MergedDir":"/x"}})", "", "", 0},
        RootFsCase{"driver_case_sensitive", "Overlay2", R"({"Data":{"MergedDir":"/x"}})", "", "", 0}),
    [](const ::testing::TestParamInfo<RootFsCase>& param) { return std::string(param.param.name); });

// The rows of the layer-database fallback that read no file; the rows that
// read mount-id files run in DockerUtilRootfsTest.
TEST(DockerUtilRootfsPath, RowsWithoutFileReads)
{
    const std::string id(64, 'a');
    struct Case {
        const char* driver;
        const char* before;
        bool result;
        // The root path expected after the call; for a false result it is still empty.
        std::string after;
    } cases[] = {
        {"overlay2", "/already/set", true, "/already/set"},
        {"vfs", "/already/set", true, "/already/set"},
        {"overlayfs", "", true, "/var/lib/docker/rootfs/overlayfs/" + id},
        {"overlayfs", "/set", true, "/set"},
        {"overlay", "", false, ""},
        {"vfs", "", false, ""},
        {"", "", false, ""},
    };
    // A path that is already set wins for whatever driver the row names, even "vfs", for which
    // there is no rule. For "overlayfs" the path is built from the container id alone. With an
    // empty path, a driver without a rule gives false and writes nothing.
    for (const Case& c : cases) {
        std::string rootfs = c.before;
        EXPECT_EQ(DockerUtil::GetRootfsPath(id, c.driver, rootfs), c.result) << c.driver;
        EXPECT_EQ(rootfs, c.after) << c.driver;
    }
}

// ------------------------------------------------------------------ whole inspections

class InspectionTest : public ::testing::Test {
protected:
    // Registers the document under the id and inspects it through the scripted client. A repeated
    // call with the same id replaces the earlier document. A failed inspection is recorded as a
    // test failure, but the record is still returned, so the caller's own checks run too.
    Engine::ContainerInfo Inspect(const Json::Value& document, const std::string& id = "c1")
    {
        client.containers[id] = document;
        Engine::ContainerInfo info;
        EXPECT_TRUE(DockerUtil::GetContainerInfo(client, id, info));
        return info;
    }
    // Googletest builds a new fixture object for each test, so the documents and the request list
    // start out empty. Within one test they accumulate over the Inspect calls.
    ScriptedClient client;
};

// Compares complete records through their text dump, so a field filled by mistake shows up just
// like a missing one. Expected values are typed out where the test pins a conversion, and taken
// from the fixture where the record must simply repeat the document.
TEST_F(InspectionTest, CapturedDocumentsGiveTheRecordsTheEngineDescribes)
{
    const Json::Value first = LoadFixture("container-first.json");
    const Json::Value second = LoadFixture("container-second.json");
    const Json::Value image = LoadFixture("image-busybox.json");
    const std::string imageId = image["Id"].asString();
    const std::string firstId = first["Id"].asString();
    // Keyed by the image's id because the container document refers to its image that way; under
    // another key the lookup would fail and the image name and command would stay empty.
    client.images[imageId] = image;

    // Fields not assigned below are expected to have their default values. A new field that
    // inspection fills in has to be added here if Dump prints it.
    Engine::ContainerInfo want;
    want.running = true;
    want.containerId = firstId;
    want.name = "du-fixture-first";
    want.path = "sleep";
    want.args = {"300"};
    want.imageCmd = {"/bin/sh"};
    want.storageDriver = "overlay2";
    want.imageId = imageId;
    want.imageName = "velmora-test/busybox:latest";
    want.capAdd = {"cap_net_admin", "cap_sys_ptrace"};
    want.networkMode = "default";
    want.pidMode = "host";
    want.ipcMode = "shareable";
    want.securityOpt = {"no-new-privileges", "label=disable"};
    // 53/udp is published on both address families: one entry per binding.
    want.ports = {{53, 18053, "udp", "0.0.0.0"},
                  {53, 18053, "udp", "::"},
                  {80, 18080, "tcp", "127.0.0.1"},
                  {9000, -1, "tcp", ""}};
    // Copied from the fixture instead of typed out: the record must carry the key through
    // unchanged.
    want.sandboxKey = first["NetworkSettings"]["SandboxKey"].asString();
    want.mounts = {{"/tmp/du-bind", "/data", "ro", false, "bind", "", "rprivate"}};
    want.rootfs = first["GraphDriver"]["Data"]["MergedDir"].asString();
    want.mainPid = 9007;
    want.cgroupnsMode = "host";
    want.startedAt = "2026-12-22T16:34:57.85464108Z";
    want.imageRef = "velmora-test/busybox:latest";
    want.hostname = "9110c8ed4279";
    want.networks = {{"bridge", "172.17.0.2", "", "02:42:ac:11:00:02"}};
    want.createdAt = "2026-12-22T16:34:57.485233037Z";
    want.finishedAt = "0001-01-01T00:00:00Z";
    want.status = "running";
    EXPECT_EQ(Dump(Inspect(first, firstId)), Dump(want));

    Engine::ContainerInfo wantSecond;
    wantSecond.running = true;
    wantSecond.containerId = second["Id"].asString();
    wantSecond.name = "du-fixture-second";
    wantSecond.path = "sleep";
    wantSecond.args = {"300"};
    wantSecond.imageCmd = {"/bin/sh"};
    wantSecond.storageDriver = "overlay2";
    wantSecond.imageId = imageId;
    wantSecond.imageName = "velmora-test/busybox:latest";
    // The second container shares the first one's network, pid and ipc namespaces. Their modes
    // therefore go to the parent fields as the first one's id, and the three mode fields stay
    // empty in the expected record.
    wantSecond.networkParent = firstId;
    wantSecond.pidParent = firstId;
    wantSecond.ipcParent = firstId;
    wantSecond.rootfs = second["GraphDriver"]["Data"]["MergedDir"].asString();
    wantSecond.mainPid = 9074;
    wantSecond.cgroupnsMode = "host";
    wantSecond.startedAt = "2026-12-22T16:34:57.99595543Z";
    // Joined to the first one's network: the engine lists no network of its
    // own, and the hostname is the first one's.
    wantSecond.imageRef = "velmora-test/busybox:latest";
    wantSecond.hostname = "9110c8ed4279";
    wantSecond.createdAt = "2026-12-22T16:34:57.885058795Z";
    wantSecond.finishedAt = "0001-01-01T00:00:00Z";
    wantSecond.status = "running";
    EXPECT_EQ(Dump(Inspect(second, wantSecond.containerId)), Dump(wantSecond));
}

// The two steps work as a pair: inspection finds no "Data", logs that once and leaves the root
// empty, and GetRootfsPath then fills it. The fallback writes only into an empty path, so it has
// to run second.
TEST_F(InspectionTest, ContainerdStoreDocumentTakesItsRootFromTheContainerId)
{
    const Json::Value document = LoadFixture("container-containerd-store.json");
    TestSupport::LogCapture capture;
    Engine::ContainerInfo info = Inspect(document, document["Id"].asString());
    EXPECT_EQ(info.storageDriver, "overlayfs");
    EXPECT_EQ(info.rootfs, "");
    EXPECT_EQ(capture.Count("Get container data failed"), 1);
    EXPECT_TRUE(DockerUtil::GetRootfsPath(info.containerId, info.storageDriver, info.rootfs));
    EXPECT_EQ(info.rootfs, "/var/lib/docker/rootfs/overlayfs/" + document["Id"].asString());
}

// One leading slash is removed, and white space is trimmed only when there was such a slash: "/
// web\t" gives "web", but " web " stays as it is. "//x" keeps its second slash.
TEST_F(InspectionTest, NameHandling)
{
    const std::pair<Json::Value, std::string> cases[] = {
        {"/web", "web"}, {"web", "web"}, {" web ", " web "},  {"/ web\t", "web"},
        {"/", ""},       {"", ""},       {Json::Value(), ""}, {"//x", "/x"},
    };
    for (const auto& c : cases) {
        Json::Value document(Json::objectValue);
        // A null value in the table means that the document has no "Name" member at all, which is
        // a different input from an empty name.
        if (!c.first.isNull()) {
            document["Name"] = c.first;
        }
        EXPECT_EQ(Inspect(document).name, c.second) << c.first.toStyledString();
    }
}

// An empty document still counts as a successful inspection. The id is the one that was asked for,
// and running, privileged and publishAllPorts fall back to true.
TEST_F(InspectionTest, EmptyDocumentGivesFallbacks)
{
    Engine::ContainerInfo want;
    want.running = true;
    want.privileged = true;
    want.publishAllPorts = true;
    want.containerId = "c1";
    EXPECT_EQ(Dump(Inspect(Json::Value(Json::objectValue))), Dump(want));
    // The image step still asks twice, for the empty image reference.
    EXPECT_EQ(client.imageRequests, (std::vector<std::string>{"", ""}));
}

TEST_F(InspectionTest, OddlyTypedSectionsContributeNothingAndNeverThrow)
{
    // Each section has a JSON type other than the expected one, or members of odd types. JsonCpp
    // throws on some conversions, such as an object to a string, so the types have to be checked
    // before values are read.
    const Json::Value document = ParseText(R"({
        "Name": 5, "Path": ["x"], "Args": [1, "a", {"k": 1}, [2], null, true, 1.5],
        "Driver": {}, "Image": [], "Mounts": {"Source": "/h"}, "HostConfig": [1],
        "GraphDriver": "overlay2", "NetworkSettings": {"Ports": [1], "SandboxKey": {}},
        "Config": {"Entrypoint": "sh"}, "State": {"Running": "yes"}})");
    Engine::ContainerInfo info;
    client.containers["c1"] = document;
    // Called directly instead of through Inspect, so that an exception is reported here and stops
    // the test before the record is examined.
    ASSERT_NO_THROW(DockerUtil::GetContainerInfo(client, "c1", info));
    // Seven elements stay seven: numbers and booleans turn into text, while the object, the array
    // and null become empty strings. Dropping them would shift the positions of the later
    // arguments.
    EXPECT_EQ(List(info.args), "[1|a||||true|1.5]");
    // "Running" holds the text "yes", which is not a JSON boolean, so the fallback of true
    // applies.
    EXPECT_TRUE(info.running);
    EXPECT_TRUE(info.entrypoint.empty());
    EXPECT_TRUE(info.mounts.empty());
    EXPECT_TRUE(info.ports.empty());
    EXPECT_TRUE(info.privileged);
}

// Lists already in the record are extended, not replaced: "pre" stays in front and untouched, and
// only the new capability "X" is lower-cased. Inspecting twice into one record would therefore
// double its lists; use a fresh record for each inspection.
TEST_F(InspectionTest, ConfigStateAndListsAppend)
{
    Json::Value document = ParseText(R"({"Config":{"Entrypoint":["/init","--x"]},"State":{"Running":false},
                                         "Args":["a"],"HostConfig":{"CapAdd":["X"]}})");
    client.containers["c1"] = document;
    Engine::ContainerInfo info;
    info.args = {"pre"};
    info.capAdd = {"pre"};
    ASSERT_TRUE(DockerUtil::GetContainerInfo(client, "c1", info));
    EXPECT_EQ(List(info.entrypoint), "[/init|--x]");
    EXPECT_FALSE(info.running);
    EXPECT_EQ(List(info.args), "[pre|a]");
    EXPECT_EQ(List(info.capAdd), "[pre|x]");
}

struct ImageCase {
    const char* name;
    const char* image;     // null: the image cannot be inspected
    const char* expected;  // imageId|imageName|imageCmd|imageEntrypoint
    // The result of FillImageInfo when it is called on its own for the same image.
    bool filled;
};

class ImageTable : public ::testing::TestWithParam<ImageCase> {};

// Checks the image step as a whole, then FillImageInfo separately on a second record.
TEST_P(ImageTable, ImageStep)
{
    const ImageCase& c = GetParam();
    ScriptedClient client;
    if (c.image != nullptr) {
        client.images["sha256:img"] = ParseText(c.image);
    }
    Json::Value container(Json::objectValue);
    container["Image"] = "sha256:img";
    Engine::ContainerInfo info;
    DockerUtil::GetContainerImageInfo(client, container, info);
    EXPECT_EQ(info.imageId + "|" + info.imageName + "|" + List(info.imageCmd) + "|" + List(info.imageEntrypoint),
              c.expected);
    // Two requests are expected in every row, even for an image that cannot be inspected. This has
    // to be checked before the separate FillImageInfo call below, which uses the same client.
    EXPECT_EQ(client.imageRequests, (std::vector<std::string>{"sha256:img", info.imageId}));

    // FillImageInfo finds the image through the record's imageId, so that field must be set first.
    Engine::ContainerInfo scratch;
    scratch.imageId = "sha256:img";
    EXPECT_EQ(DockerUtil::FillImageInfo(client, scratch), c.filled);
}

// The id comes from the container's "Image" value, not from the image document: the rows with
// "sha256:other" still give "sha256:img". The name is the first tag. Without a non-empty tag array
// the step gives up, so the command stays empty too and the result is false. A tag of an odd type
// still counts as present: odd_types has an empty name, yet its command is read as "[|2]" and the
// result is true.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageTable,
    ::testing::Values(
        ImageCase{"tagged",
                  R"({"Id":"sha256:img","RepoTags":["a:1","b:2"],"Config":{"Cmd":["sh","-c"],"Entrypoint":["/e"]}})",
                  "sha256:img|a:1|[sh|-c]|[/e]", true},
        ImageCase{"untagged_with_config", R"({"Id":"sha256:other","RepoTags":[],"Config":{"Cmd":["sh"]}})",
                  "sha256:img||[]|[]", false},
        ImageCase{"tags_not_an_array", R"({"Id":"sha256:other","RepoTags":"a:1","Config":{"Cmd":["sh"]}})",
                  "sha256:img||[]|[]", false},
        ImageCase{"only_entrypoint", R"({"Id":"sha256:img","RepoTags":["a:1"],"Config":{"Entrypoint":["/e","x"]}})",
                  "sha256:img|a:1|[]|[/e|x]", true},
        ImageCase{"no_config", R"({"Id":"sha256:img","RepoTags":["a:1"]})", "sha256:img|a:1|[]|[]", true},
        ImageCase{"odd_types",
                  R"({"Id":"sha256:img","RepoTags":[{"x":1}],"Config":{"Cmd":[{"a":1},2],"Entrypoint":{}}})",
                  "sha256:img||[|2]|[]", true},
        ImageCase{"not_inspectable", nullptr, "sha256:img||[]|[]", false}),
    [](const ::testing::TestParamInfo<ImageCase>& param) { return std::string(param.param.name); });

TEST(DockerUtilImage, ImageIdNameAndIdCheck)
{
    ScriptedClient client;
    // Registered under a name, while the document holds the id, so the first check below shows a
    // real translation from "busybox" to "sha256:abc". An unknown image gives an empty string.
    client.images["busybox"] = ParseText(R"({"Id":"sha256:abc","RepoTags":["busybox:latest"]})");
    EXPECT_EQ(DockerUtil::GetImageId(client, "busybox"), "sha256:abc");
    EXPECT_EQ(DockerUtil::GetImageId(client, "missing"), "");
    EXPECT_EQ(DockerUtil::GetImageName(client, "busybox"), "busybox:latest");
    EXPECT_EQ(DockerUtil::GetImageName(client, "missing"), "");
    EXPECT_TRUE(DockerUtil::IsImageID(""));
    EXPECT_TRUE(DockerUtil::IsImageID("busybox:latest"));
}

TEST(DockerUtilEngine, ListAndVersion)
{
    ScriptedClient client;
    std::vector<std::string> ids{"kept"};
    // Elements without a usable "Id" are not dropped: the second and the fourth one each add an
    // empty string after the ids already present, giving kept, a, "", b, "". Callers have to
    // expect empty ids.
    client.containerList = ParseText(R"([{"Id":"a"},{"Names":["/n"]},{"Id":"b"},7])");
    DockerUtil::GetContainerList(client, ids);
    EXPECT_EQ(List(ids), "[kept|a||b|]");

    // An object, null and an empty array all leave the vector as it was; in particular it is not
    // cleared.
    for (const char* notAList : {"{}", "null", "[]"}) {
        std::vector<std::string> unchanged{"kept"};
        client.containerList = ParseText(notAList);
        DockerUtil::GetContainerList(client, unchanged);
        EXPECT_EQ(List(unchanged), "[kept]") << notAList;
    }

    // The version text is passed on whole, with its distribution suffix, so a caller that compares
    // versions has to deal with "+dfsg1". A document that is not an object gives an empty string.
    client.versionDocument = ParseText(R"({"Version":"20.10.24+dfsg1","ApiVersion":"1.41"})");
    EXPECT_EQ(DockerUtil::GetDockerVersion(client), "20.10.24+dfsg1");
    client.versionDocument = ParseText("[]");
    EXPECT_EQ(DockerUtil::GetDockerVersion(client), "");
}

// ------------------------------------------------------------------ against the fake engine

std::string ContainerPath(const std::string& ref)
{
    return "/containers/" + SDK::DockerClient::EncodePathSegment(ref) + "/json";
}

std::string ImagePath(const std::string& ref)
{
    return "/images/" + SDK::DockerClient::EncodePathSegment(ref) + "/json";
}

// Runs the real client over the fake engine's socket to pin the cost of one inspection: 1
// container request plus 2 image requests. The total of 3 also rules out requests to other paths.
// The four ports are 53 twice, once per address family, then 80 and 9000.
TEST(DockerUtilFakeEngine, OneContainerAndTwoImageInspections)
{
    TestSupport::FakeDockerEngine engine;
    const Json::Value document = LoadFixture("container-first.json");
    const Json::Value image = LoadFixture("image-busybox.json");
    const std::string id = document["Id"].asString();
    engine.SetContainer(id, document);
    engine.SetImage(image["Id"].asString(), image);

    SDK::DockerClient client(engine.SocketPath());
    Engine::ContainerInfo info;
    ASSERT_TRUE(DockerUtil::GetContainerInfo(client, id, info));
    EXPECT_EQ(engine.RequestCount(ContainerPath(id)), 1);
    EXPECT_EQ(engine.RequestCount(ImagePath(image["Id"].asString())), 2);
    EXPECT_EQ(engine.TotalRequests(), 3);
    EXPECT_EQ(info.imageName, "velmora-test/busybox:latest");
    EXPECT_EQ(info.ports.size(), 4u);
}

// A failed inspection must not leave a half-filled record, so callers can keep using the old one.
// Three kinds of failure are tried: an unknown container, an error status and a stopped engine.
TEST(DockerUtilFakeEngine, FailedInspectionLeavesTheRecordUntouched)
{
    TestSupport::FakeDockerEngine engine;
    engine.SetContainer("broken", LoadFixture("container-first.json"));
    // The container exists and has a valid document, so the failure comes from the status 500
    // alone.
    engine.SetFault(ContainerPath("broken"), TestSupport::FakeDockerEngine::Fault::Status500);
    SDK::DockerClient client(engine.SocketPath());

    // Filled with values of several kinds, so that clearing or overwriting any of them changes the
    // dump.
    Engine::ContainerInfo sentinel;
    sentinel.name = "before";
    sentinel.args = {"x"};
    sentinel.ports = {{1, 2, "tcp"}};
    sentinel.rootfs = "/r";
    for (const char* id : {"missing", "broken"}) {
        // Created anew in each round, so the count of 1 applies to this id alone.
        TestSupport::LogCapture capture;
        Engine::ContainerInfo info = sentinel;
        EXPECT_FALSE(DockerUtil::GetContainerInfo(client, id, info));
        EXPECT_EQ(Dump(info), Dump(sentinel));
        EXPECT_EQ(capture.Count(std::string("docker inspect container ") + id + " failed"), 1) << id;
    }
    // No image was asked for after the failures.
    EXPECT_EQ(engine.TotalRequests(), 2);

    // From here on the same client has no engine to talk to. The count above has to be taken
    // before this point, and each call below must report the failure through its result or
    // unchanged output, not through an exception.
    engine.Stop();
    Engine::ContainerInfo info = sentinel;
    EXPECT_FALSE(DockerUtil::GetContainerInfo(client, "missing", info));
    EXPECT_EQ(Dump(info), Dump(sentinel));
    std::vector<std::string> ids{"kept"};
    DockerUtil::GetContainerList(client, ids);
    EXPECT_EQ(List(ids), "[kept]");
    EXPECT_EQ(DockerUtil::GetDockerVersion(client), "");
}

}  // namespace
