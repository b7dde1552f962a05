// End to end: the built container-agent --watch (and --queries) and the
// engine's event stream. Against the shared engine: a removal and a stop are
// seen at once. Against a private daemon of the test's own (which may be
// stopped and started): an engine that restarts under the agent, and one that
// comes up after it. The delays are printed, bounded only generously.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Process.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "sdk/JsonUtils.h"
#include "support/PrivateEngine.h"
#include "support/RealEngine.h"
#include "support/WatchingAgent.h"

namespace {

using Clock = std::chrono::steady_clock;
using TestSupport::PrivateEngine;
using TestSupport::RealEngine;
using TestSupport::WatchingAgent;

// The tests look these texts up in the agent's captured log: kOpen for the first opening, then
// kLost and kBack as a pair when an engine goes away and returns. If the agent words these
// messages differently, the waits run out although the stream itself works.
constexpr const char* kLost = "engine event stream lost";
constexpr const char* kBack = "engine event stream back";
constexpr const char* kOpen = "engine event stream open";
// Generous: what takes well under a second must not fail a loaded machine.
constexpr auto kBound = std::chrono::seconds(10);
// For waits that also cover an engine's start and the agent's reconnect back-off, which kBound
// leaves no room for.
constexpr auto kEngineBound = std::chrono::seconds(60);

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in:
// inside a helper they would leave only the helper and the test body would run on. The shared
// engine is required first. A machine that cannot run a private daemon skips the test, unless the
// environment demands a real engine, when it fails so that CI cannot pass by skipping.
#define REQUIRE_PRIVATE_ENGINE()                                                          \
    do {                                                                                  \
        REQUIRE_REAL_ENGINE();                                                            \
        if (!PrivateEngine::Possible()) {                                                 \
            if (RealEngine::RequiredByEnvironment()) {                                    \
                FAIL() << "a private Docker daemon is required under CI (root, dockerd)"; \
            }                                                                             \
            GTEST_SKIP() << "no private Docker daemon possible here (root, dockerd, ip)"; \
        }                                                                                 \
    } while (0)

// Fractions are cut off, so 1.9 ms counts as 1, and the result is negative when to lies before
// from.
long long MsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Matches a container line by full id and added flag. With added false it matches a removal, but
// also a known container's changed record, so callers that want the latter test running and a new
// value as well. A member missing from the line reads as null, hence as false or an empty string,
// so other kinds of lines simply do not match. The id is captured by value, so the predicate may
// outlive the argument.
std::function<bool(const Json::Value&)> ContainerLine(const std::string& id, bool added)
{
    return [id, added](const Json::Value& line) {
        return line["event"].asString() == "container" && line["added"].asBool() == added &&
               line["container"]["containerId"].asString() == id;
    };
}

// The kind is "docker" once the agent collects from an engine and "nodocker" when it found none;
// the private engine tests tell the two states apart by it.
std::function<bool(const Json::Value&)> ReportLine(const std::string& kind)
{
    return [kind](const Json::Value& line) {
        return line["event"].asString() == "report" && line["payload"]["container_type"].asString() == kind;
    };
}

// "80/tcp -> 49153" for each host binding the engine reports, in the
// record's order (keys in byte order, bindings as listed).
std::vector<std::string> InspectedPorts(const std::string& name)
{
    std::string text;
    // The exit status is not looked at: a failed inspect leaves text that does not parse to an
    // object, the list stays empty, and the caller's check for a non-empty list reports it.
    RealEngine::Docker({"inspect", "--format", "{{json .NetworkSettings.Ports}}", name}, &text);
    Json::Value ports;
    std::vector<std::string> out;
    if (!SDK::JsonUtils::ParseJson(text, ports) || !ports.isObject()) return out;
    // A port that is exposed but not published has null in place of its bindings and adds nothing.
    // A port bound on both IPv4 and IPv6 adds one entry per binding, so {"80/tcp": [{"HostPort":
    // "49153"}, {"HostPort": "49153"}]} gives "80/tcp -> 49153" twice. The host address is not
    // part of the text.
    for (const std::string& key : ports.getMemberNames()) {
        for (const Json::Value& binding : ports[key]) {
            out.push_back(key + " -> " + binding["HostPort"].asString());
        }
    }
    return out;
}

// The same of a record's ports.
std::vector<std::string> RecordPorts(const Json::Value& record)
{
    std::vector<std::string> out;
    // Builds the same text from the record's separate fields: containerPort 80, protocol "tcp" and
    // hostPort 49153 give "80/tcp -> 49153". The two lists are compared element by element, so
    // order and repeats count too.
    for (const Json::Value& port : record["ports"]) {
        out.push_back(std::to_string(port["containerPort"].asUInt()) + "/" + port["protocol"].asString() + " -> " +
                      std::to_string(port["hostPort"].asInt()));
    }
    return out;
}

// The namespace inode of /proc/<pid>/ns/<kind> as decimal text; empty when it
// cannot be read.
std::string NamespaceInode(int pid, const std::string& kind)
{
    struct stat status {};
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
    // stat follows the link in /proc to the namespace itself, so a link that reads
    // net:[4026531840] gives "4026531840". Two processes share a namespace exactly when these
    // numbers agree on the same device.
    return ::stat(path.c_str(), &status) == 0 ? std::to_string(status.st_ino) : std::string();
}

bool PathExists(const std::string& path)
{
    // Any failure of stat counts as absent, not only a missing entry.
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

WatchingAgent::Options WithLog()
{
    // The captured debug log is what WaitForLog and LogCount read, and queries must be on for Ask
    // to get an answer. Tests that use either need these options.
    WatchingAgent::Options options;
    options.logLevel = "debug";
    options.captureLog = true;
    options.queries = WatchingAgent::Queries::On;
    return options;
}

// Waits until the agent's event stream has opened for the first time.
bool StreamOpened(WatchingAgent& agent)
{
    return agent.WaitForLog(kOpen, 1, kBound);
}

Poco::Process::Env On(const PrivateEngine& engine)
{
    // Points the agent at the private daemon, whereas the tests on the shared engine pass an empty
    // environment.
    Poco::Process::Env env;
    env["DOCKER_HOST"] = engine.DockerHost();
    return env;
}

// -------------------------------------------------- the private daemon

TEST(PrivateEngineRealEngineTest, RestartsOnItsOwnRootsAndLeavesNothingBehind)
{
    REQUIRE_PRIVATE_ENGINE();
    // Checked before the private daemon exists, so that a bridge found missing later can be put
    // down to that daemon.
    ASSERT_TRUE(PrivateEngine::HostBridgePresent()) << "the shared engine's docker0 is missing before the test";
    std::string dir;
    std::string socket;
    {
        // The inner scope ends the engine's life before the last checks, which look at what its
        // destructor left. That is why dir and socket are declared outside.
        PrivateEngine engine;
        ASSERT_TRUE(engine.Create()) << engine.Error();
        socket = engine.SocketPath();
        // Cuts the socket's file name off: "/tmp/x/docker.sock" gives "/tmp/x", the directory
        // expected to be gone at the end.
        dir = socket.substr(0, socket.rfind('/'));
        std::string id;
        ASSERT_EQ(engine.Docker({"run", "-d", "--network", "none", RealEngine::kImage, "sleep", "3600"}, &id), 0);
        ASSERT_TRUE(engine.Stop()) << engine.Error();
        EXPECT_FALSE(PathExists(socket));
        ASSERT_TRUE(engine.Start()) << engine.Error();
        std::string all;
        // -a is needed because the container no longer runs after the daemon's stop, and
        // --no-trunc because docker run printed the full id that this is compared with.
        ASSERT_EQ(engine.Docker({"ps", "-aq", "--no-trunc"}, &all), 0);
        EXPECT_EQ(all, id) << "the same roots after the restart";
        ASSERT_EQ(engine.Docker({"start", id}), 0) << "containers still run on it";
        EXPECT_TRUE(PrivateEngine::HostBridgePresent());
    }
    EXPECT_TRUE(PrivateEngine::HostBridgePresent()) << "the private daemon took the shared engine's docker0";
    EXPECT_FALSE(PathExists(dir)) << dir;
    EXPECT_EQ(RealEngine::Docker({"info", "--format", "{{.ID}}"}), 0) << "the shared engine still answers";
}

// ---------------------------------------------------- the shared engine

TEST(AgentEventStreamRealEngineTest, RemovalIsAnnouncedGoneAtOnce)
{
    REQUIRE_REAL_ENGINE();
    const std::string name = RealEngine::UniqueName("ev-rm");
    TestSupport::ContainerGuard guard(name);
    std::string id;
    ASSERT_EQ(RealEngine::Docker({"run", "-d", "--name", name, RealEngine::kImage, "sleep", "3600"}, &id), 0);

    // Started after the container, so the first line about it comes from the snapshot and not from
    // an event.
    WatchingAgent agent({}, WatchingAgent::SharedEngine(WithLog()));
    const int announced = agent.WaitFor(ContainerLine(id, true), kBound);
    ASSERT_GE(announced, 0) << "the container is in the snapshot";
    // The stream opens moments after the subscription; a removal before
    // that would be left to the refresh.
    ASSERT_TRUE(StreamOpened(agent));

    // Taken before the command, so the figure includes the docker client's own run time and the
    // kill, not only the agent's delay.
    const Clock::time_point removed = Clock::now();
    ASSERT_EQ(RealEngine::Docker({"rm", "-f", name}), 0);
    // WaitFor gives the index of the matching line, or a negative number when the time runs out.
    // Searching from announced + 1 accepts only a line that came after the first announcement.
    const int gone = agent.WaitFor(ContainerLine(id, false), kBound, announced + 1);
    ASSERT_GE(gone, 0) << "the removal was not announced within " << kBound.count() << " s";
    const long long ms = MsBetween(removed, agent.ArrivedAt(gone));
    std::printf("[ figures  ] docker rm -f (from its start) to the gone message: %lld ms\n", ms);
    RecordProperty("rm_to_gone_ms", std::to_string(ms));
    EXPECT_EQ(agent.Stop(), 0);
}

TEST(AgentEventStreamRealEngineTest, RestartedContainerIsAnnouncedWithItsNewRecord)
{
    REQUIRE_REAL_ENGINE();
    const std::string name = RealEngine::UniqueName("ev-restart");
    TestSupport::ContainerGuard guard(name);
    std::string id;
    // A random host port: the engine picks another one after the restart.
    ASSERT_EQ(RealEngine::Docker({"run", "-d", "--name", name, "-p", "80", RealEngine::kImage, "sleep", "3600"}, &id),
              0);
    WatchingAgent agent({}, WatchingAgent::SharedEngine(WithLog()));
    const int first = agent.WaitFor(ContainerLine(id, true), kBound);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(StreamOpened(agent));
    std::string before;
    // Kept to prove below that the key changed; with an unchanged key, the wait for the new record
    // could match a line from before the restart.
    RealEngine::Docker({"inspect", "--format", "{{.NetworkSettings.SandboxKey}}", name}, &before);

    const Clock::time_point restarting = Clock::now();
    // With -t 0 there is no grace period. sleep as the container's first process does not react to
    // SIGTERM, so the default would add its full waiting time to the figure.
    ASSERT_EQ(RealEngine::Docker({"restart", "-t", "0", name}), 0);
    std::string sandboxKey;
    ASSERT_EQ(RealEngine::Docker({"inspect", "--format", "{{.NetworkSettings.SandboxKey}}", name}, &sandboxKey), 0);
    const std::vector<std::string> ports = InspectedPorts(name);
    ASSERT_FALSE(ports.empty());
    ASSERT_NE(sandboxKey, before) << "the engine gave the restarted container a new sandbox";
    // The line that carries the new record: a known container running again.
    const int renewed = agent.WaitFor(
        [&](const Json::Value& line) {
            // A restart passes through a stopped state, which may give a line of its own with
            // added false. Requiring running and the new sandbox key passes over that line and
            // over any record that still has the old key.
            return ContainerLine(id, false)(line) && line["container"]["running"].asBool() &&
                   line["container"]["sandboxKey"].asString() == sandboxKey;
        },
        kBound, first + 1);
    ASSERT_GE(renewed, 0) << "no container line with the restarted container's new record";
    const long long ms = MsBetween(restarting, agent.ArrivedAt(renewed));
    std::printf("[ figures  ] docker restart (from its start) to the new record: %lld ms\n", ms);
    const Json::Value record = agent.Lines()[static_cast<std::size_t>(renewed)]["container"];
    EXPECT_EQ(RecordPorts(record), ports);
    std::string pidText;
    ASSERT_EQ(RealEngine::Docker({"inspect", "--format", "{{.State.Pid}}", name}, &pidText), 0);
    const int pid = std::stoi(pidText);
    EXPECT_EQ(record["mainPid"].asInt(), pid);
    for (const char* kind : {"net", "pid", "mnt", "ipc", "uts"}) {
        const std::string inode = NamespaceInode(pid, kind);
        // An unreadable namespace link ends the test here, since an empty string compared with an
        // absent field of the record would count as equal.
        ASSERT_FALSE(inode.empty()) << kind;
        EXPECT_EQ(record["namespaces"][kind].asString(), inode) << kind << ": the new namespaces";
    }

    // The query answers the new record too.
    Json::Value query;
    // Asked only after the renewed line has arrived, so a single query is enough and no polling is
    // needed.
    query["query"] = "container";
    query["containerId"] = id;
    const Json::Value answer = agent.Ask(query, kBound);
    EXPECT_EQ(answer["container"]["sandboxKey"].asString(), sandboxKey);
    EXPECT_TRUE(answer["container"]["running"].asBool());
    EXPECT_EQ(agent.Stop(), 0);
}

TEST(AgentEventStreamRealEngineTest, StoppedContainerAnswersNotRunning)
{
    REQUIRE_REAL_ENGINE();
    const std::string name = RealEngine::UniqueName("ev-stop");
    TestSupport::ContainerGuard guard(name);
    std::string id;
    ASSERT_EQ(RealEngine::Docker({"run", "-d", "--name", name, RealEngine::kImage, "sleep", "3600"}, &id), 0);

    WatchingAgent agent({}, WatchingAgent::SharedEngine(WithLog()));
    ASSERT_GE(agent.WaitFor(ContainerLine(id, true), kBound), 0);
    ASSERT_TRUE(StreamOpened(agent));
    Json::Value query;
    query["query"] = "container";
    query["containerId"] = id;
    // Shows that the agent answered running before the stop, so the later answer is a change and
    // not its first state.
    EXPECT_TRUE(agent.Ask(query, kBound)["container"]["running"].asBool());

    const Clock::time_point stopped = Clock::now();
    ASSERT_EQ(RealEngine::Docker({"stop", "-t", "0", name}), 0);
    Json::Value answer;
    // The stop reaches the agent on its own path, so the first answers may still say running; the
    // query is repeated until one says otherwise. The ten seconds count from before docker stop.
    // An answer without the container does not end the loop, because a stopped container must
    // still be found.
    while (MsBetween(stopped, Clock::now()) < 10000) {
        answer = agent.Ask(query, kBound);
        if (answer["found"].asBool() && !answer["container"]["running"].asBool()) break;
    }
    std::printf("[ figures  ] docker stop to a query answering not running: %lld ms\n",
                MsBetween(stopped, Clock::now()));
    EXPECT_TRUE(answer["found"].asBool()) << "a stopped container stays until it is removed";
    EXPECT_FALSE(answer["container"]["running"].asBool()) << answer.toStyledString();
    EXPECT_EQ(agent.Stop(), 0);
}

// Any user of the engine may name a container after another's full id; its
// removal removes that one container, never the other.
TEST(AgentEventStreamRealEngineTest, RemovalOfAContainerNamedAfterAnotherIdLeavesTheOther)
{
    REQUIRE_REAL_ENGINE();
    const std::string name = RealEngine::UniqueName("ev-named");
    TestSupport::ContainerGuard guard(name);
    std::string id;
    ASSERT_EQ(RealEngine::Docker({"run", "-d", "--name", name, RealEngine::kImage, "sleep", "3600"}, &id), 0);
    WatchingAgent agent({}, WatchingAgent::SharedEngine(WithLog()));
    const int announced = agent.WaitFor(ContainerLine(id, true), kBound);
    ASSERT_GE(announced, 0);
    ASSERT_TRUE(StreamOpened(agent));

    std::string squatter;
    // The new container's name is the first one's full id, so an agent that matched a removal by
    // name as well as by id would drop the wrong record.
    ASSERT_EQ(RealEngine::Docker({"run", "-d", "--name", id, RealEngine::kImage, "sleep", "3600"}, &squatter), 0);
    guard.Add(squatter);
    const int squatterAdded = agent.WaitFor(ContainerLine(squatter, true), kBound, announced + 1);
    ASSERT_GE(squatterAdded, 0);
    // By its id: the name would be taken for the other container's id.
    ASSERT_EQ(RealEngine::Docker({"rm", "-f", squatter}), 0);
    // Waiting for this line puts the query below after the agent's handling of the removal.
    ASSERT_GE(agent.WaitFor(ContainerLine(squatter, false), kBound, squatterAdded + 1), 0);

    Json::Value query;
    query["query"] = "container";
    query["containerId"] = id;
    const Json::Value answer = agent.Ask(query, kBound);
    EXPECT_TRUE(answer["found"].asBool()) << answer.toStyledString();
    EXPECT_TRUE(answer["container"]["running"].asBool());
    // The query's answer came after the removal was handled.
    EXPECT_LT(agent.WaitFor(ContainerLine(id, false), std::chrono::seconds(0), announced + 1), 0)
        << "the container named by id was announced gone";
    EXPECT_EQ(agent.Stop(), 0);
}

// --------------------------------------------------- a private engine

TEST(AgentEventStreamRealEngineTest, EngineRestartedUnderTheAgentIsFollowed)
{
    REQUIRE_PRIVATE_ENGINE();
    PrivateEngine engine;
    ASSERT_TRUE(engine.Create()) << engine.Error();
    WatchingAgent agent(On(engine), WithLog());
    // The first report shows that the agent collects from the private engine before anything is
    // done to it.
    ASSERT_GE(agent.WaitFor(ReportLine("docker"), kBound), 0);
    ASSERT_TRUE(StreamOpened(agent));
    // The engine starts this one again when it comes back, with a new
    // main process: the reconnect brings its new record.
    std::string before;
    ASSERT_EQ(
        engine.Docker({"run", "-d", "--network", "none", "--restart", "always", RealEngine::kImage, "sleep", "3600"},
                      &before),
        0);
    const int first = agent.WaitFor(ContainerLine(before, true), kBound);
    ASSERT_GE(first, 0);
    // The main process id tells the old record from the new one, as the container id stays the
    // same across the engine's restart.
    const int oldPid = agent.Lines()[static_cast<std::size_t>(first)]["container"]["mainPid"].asInt();

    ASSERT_TRUE(engine.Stop()) << engine.Error();
    // The engine is started again only once the agent has noticed the loss, so the test always
    // goes through a reconnect.
    ASSERT_TRUE(agent.WaitForLog(kLost, 1, kBound)) << "no line tells that the stream was lost";
    ASSERT_TRUE(engine.Start()) << engine.Error();
    const Clock::time_point up = Clock::now();
    std::string after;
    const Clock::time_point ran = Clock::now();
    ASSERT_EQ(engine.Docker({"run", "-d", "--network", "none", RealEngine::kImage, "sleep", "3600"}, &after), 0);
    // The longer bound applies because the agent may still be waiting out its back-off when this
    // container starts.
    const int announced = agent.WaitFor(ContainerLine(after, true), kEngineBound);
    ASSERT_GE(announced, 0) << "a container started after the engine's restart was not announced";
    std::printf(
        "[ figures  ] engine restarted: container announced %lld ms after docker run began (%lld ms after "
        "the engine answered)\n",
        MsBetween(ran, agent.ArrivedAt(announced)), MsBetween(up, agent.ArrivedAt(announced)));
    int newPid = 0;
    // The engine may answer before it has started the container again. Until then inspect prints
    // 0, or nothing if it fails, and atoi turns both into 0, so the loop sleeps 100 ms and asks
    // again.
    while (newPid <= 0 && Clock::now() - up < kEngineBound) {
        std::string pidText;
        engine.Docker({"inspect", "--format", "{{.State.Pid}}", before}, &pidText);
        newPid = std::atoi(pidText.c_str());
        if (newPid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GT(newPid, 0) << "the engine did not start the container again";
    ASSERT_NE(newPid, oldPid);
    EXPECT_GE(agent.WaitFor(
                  [&](const Json::Value& line) {
                      // The new process id rules out lines sent for the stop or for the old
                      // record. The search starts right after the first announcement, so a line
                      // that arrived while the loop above was still polling is found too.
                      return ContainerLine(before, false)(line) && line["container"]["running"].asBool() &&
                             line["container"]["mainPid"].asInt() == newPid;
                  },
                  kEngineBound, first + 1),
              0)
        << "the container the engine started again is not announced with its new record";
    // The stream comes back within the longest wait of its back-off.
    EXPECT_TRUE(agent.WaitForLog(kBack, 1, kEngineBound));
    // One loss and one return for one restart: a stream that dropped again after reconnecting
    // would raise these counts.
    EXPECT_EQ(agent.LogCount(kLost), 1) << ::testing::PrintToString(agent.LogLines());
    EXPECT_EQ(agent.LogCount(kBack), 1) << ::testing::PrintToString(agent.LogLines());
    EXPECT_EQ(agent.Stop(), 0);
}

TEST(AgentEventStreamRealEngineTest, EngineComingUpAfterTheAgentStartsCollectionAtOnce)
{
    REQUIRE_PRIVATE_ENGINE();
    PrivateEngine engine;
    ASSERT_TRUE(engine.Create()) << engine.Error();
    // The engine is created and then stopped, so that its address is already known to the agent
    // while nobody answers there.
    ASSERT_TRUE(engine.Stop()) << engine.Error();
    WatchingAgent agent(On(engine), WithLog());
    // Waiting for this report proves that the agent began without an engine; the "docker" report
    // below is then the change and not its first finding.
    ASSERT_GE(agent.WaitFor(ReportLine("nodocker"), kBound), 0);

    ASSERT_TRUE(engine.Start()) << engine.Error();
    const Clock::time_point up = Clock::now();
    const int report = agent.WaitFor(ReportLine("docker"), kEngineBound);
    ASSERT_GE(report, 0) << "the engine's coming up was not noticed";
    std::printf("[ figures  ] late engine: collection started %lld ms after the engine answered\n",
                MsBetween(up, agent.ArrivedAt(report)));
    std::string id;
    const Clock::time_point ran = Clock::now();
    ASSERT_EQ(engine.Docker({"run", "-d", "--network", "none", RealEngine::kImage, "sleep", "3600"}, &id), 0);
    // The short bound is enough here, as the report has shown that collection is already running.
    const int announced = agent.WaitFor(ContainerLine(id, true), kBound);
    ASSERT_GE(announced, 0) << "a container started on the late engine was not announced";
    std::printf("[ figures  ] late engine: container announced %lld ms after docker run began\n",
                MsBetween(ran, agent.ArrivedAt(announced)));
    EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
