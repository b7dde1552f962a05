// container-agent --watch with the built plug-in against a fake engine whose
// inspect documents carry bytes that are not UTF-8 in names and arguments,
// and arrays of thousands of arguments and mounts. Every printed line must
// stay one valid JSON object, and nothing of the record may be lost.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "sdk/DockerClient.h"
#include "sdk/JsonUtils.h"
#include "support/ChildProcess.h"
#include "support/FakeDockerEngine.h"
#include "support/Fixtures.h"

namespace {

const auto& Fixture = TestSupport::DockerFixture;

const std::string kId = std::string(60, 'b') + "0bad";

// A JSON string literal holding raw bytes as they are (no escaping of
// anything but quote and backslash), as a broken engine might send them.
std::string RawLiteral(const std::string& bytes)
{
    std::string out = "\"";
    for (char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

void Replace(std::string& text, const std::string& placeholder, const std::string& with)
{
    const std::size_t at = text.find(placeholder);
    ASSERT_NE(at, std::string::npos) << placeholder;
    text.replace(at, placeholder.size(), with);
}

struct Printed {
    std::vector<std::string> lines;
    int exitCode = -1;
};

// Runs the agent for a few seconds against the fake engine's socket.
Printed RunAgent(const std::string& socket)
{
    std::vector<std::string> env = TestSupport::EnvironmentWithout("DOCKER_HOST");
    env.push_back("DOCKER_HOST=unix://" + socket);
    std::string output;
    Printed printed;
    printed.exitCode = TestSupport::RunProgram(
        {std::string(CM_BUILD_BIN_DIR) + "/container-agent", "--watch", "--duration", "3", "--log-level", "error"}, env,
        &output);
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        printed.lines.push_back(line);
    }
    return printed;
}

// The shape of the served document; each row says what happens to it.
struct InspectCase {
    const char* name;
    std::string containerName;  // raw bytes of "Name"
    std::string argument;       // raw bytes of every element of "Args"
    int argCount;
    int mountCount;
    std::string expectedName;  // as printed, after repair of ill-formed UTF-8
    std::string expectedArgument;
};

class AgentBadInspectTest : public ::testing::TestWithParam<InspectCase> {};

TEST_P(AgentBadInspectTest, EveryLineIsValidJsonAndTheRecordIsWhole)
{
    const InspectCase& c = GetParam();
    TestSupport::FakeDockerEngine engine;

    Json::Value container = Fixture("container-first.json");
    container["Id"] = kId;
    container["Name"] = "@NAME@";
    container["Args"] = Json::Value(Json::arrayValue);
    container["Args"].append("@ARGS@");
    container["Mounts"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < c.mountCount; ++i) {
        Json::Value mount;
        mount["Type"] = "bind";
        mount["Source"] = "/tmp/src-" + std::to_string(i);
        mount["Destination"] = "/mnt/m" + std::to_string(i);
        mount["Mode"] = "ro";
        mount["RW"] = false;
        container["Mounts"].append(mount);
    }
    std::string body = SDK::JsonUtils::JsonToString(container);
    Replace(body, "\"@NAME@\"", RawLiteral(c.containerName));
    std::string args;
    for (int i = 0; i < c.argCount; ++i) {
        args += (i > 0 ? "," : "") + RawLiteral(c.argument);
    }
    Replace(body, "\"@ARGS@\"", args);

    engine.SetResponse("/containers/" + kId + "/json", 200, body);
    const Json::Value image = Fixture("image-busybox.json");
    engine.SetImage(container["Image"].asString(), image);
    engine.SetImage(image["RepoTags"][0].asString(), image);
    Json::Value list(Json::arrayValue);
    list[0]["Id"] = kId;
    engine.SetContainerList(list);
    engine.SetJson("/info", Json::Value(Json::objectValue));

    const Printed printed = RunAgent(engine.SocketPath());
    EXPECT_EQ(printed.exitCode, 0);

    int containerLines = 0;
    for (const std::string& text : printed.lines) {
        Json::Value line;
        ASSERT_TRUE(SDK::JsonUtils::ParseJson(text, line)) << "not JSON: " << text.substr(0, 200);
        for (unsigned char byte : text) {
            ASSERT_TRUE(byte >= 0x20 && byte < 0x7f) << "unescaped byte " << static_cast<int>(byte);
        }
        if (line["event"].asString() != "container" || line["container"]["containerId"].asString() != kId) {
            continue;
        }
        ++containerLines;
        const Json::Value& record = line["container"];
        EXPECT_EQ(record["name"].asString(), c.expectedName);
        ASSERT_EQ(record["args"].size(), static_cast<Json::ArrayIndex>(c.argCount)) << "no argument lost";
        EXPECT_EQ(record["mounts"].size(), static_cast<Json::ArrayIndex>(c.mountCount)) << "no mount lost";
        for (const Json::Value& argument : record["args"]) {
            ASSERT_EQ(argument.asString(), c.expectedArgument);
        }
    }
    EXPECT_GE(containerLines, 1) << "the container is in the snapshot";
}

INSTANTIATE_TEST_SUITE_P(
    Documents, AgentBadInspectTest,
    ::testing::Values(
        InspectCase{"NotUtf8NameAndArgs", "/bad\xff\xfe name\x80", "arg\xc3(\xed\xa0\x80", 3, 1,
                    "bad\xef\xbf\xbd\xef\xbf\xbd name\xef\xbf\xbd",
                    "arg\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        InspectCase{"ControlBytesInName", "/tab\there\nnew\x01line", "x", 1, 1, "tab\there\nnew\x01line", "x"},
        InspectCase{"FiveThousandArgs", "/many-args", "--flag=value", 5000, 1, "many-args", "--flag=value"},
        InspectCase{"ThreeThousandMounts", "/many-mounts", "x", 1, 3000, "many-mounts", "x"},
        InspectCase{"BothLargeAndNotUtf8", "/\xf8\x88\x80\x80\x80", "\xc0\xaf", 5000, 3000,
                    "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"}),
    [](const ::testing::TestParamInfo<InspectCase>& p) { return std::string(p.param.name); });

}  // namespace
