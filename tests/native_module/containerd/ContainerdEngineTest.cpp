/*
 * Exercises ContainerdEngine through its public calls, with no containerd running. Tables drive
 * the parts that need no connection: EventOf, which turns a decoded event into Docker's event
 * JSON, and Watches, which picks namespaces; FormatTime is checked directly. The unanswered cases
 * start an engine against a socket that is missing or never replies, hold every call to one time
 * bound, and stop the engine before counting the notices it handed over. The last test covers
 * candidates that Confirm turns down and a second Start.
 */
#include "ContainerdEngine.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "ContainerInfo.h"

namespace {

using Containerd::ContainerdEngine;
using Containerd::Event;
using Kind = SDK::ProcessUtils::CgroupEngine;
using Clock = std::chrono::steady_clock;

struct EventCase {
    // Becomes the suffix of the generated test's name, so it must be unique in its table and free
    // of spaces and punctuation, which GoogleTest does not accept there.
    const char* name;
    Event event;
    std::string action;  // empty: nothing is handed over
};

class EngineEventTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(EngineEventTest, MapsToTheDockerEvent)
{
    const EventCase& c = GetParam();
    const Json::Value docker = ContainerdEngine::EventOf(c.event);
    // EventOf answers a null value for an event it does not map, and the checks below apply only
    // to a mapped one. A member missing from a const Json::Value reads as null, hence as an empty
    // string, so a lost member fails its comparison instead of throwing.
    if (c.action.empty()) {
        EXPECT_TRUE(docker.isNull()) << docker.toStyledString();
        return;
    }
    EXPECT_EQ(c.action, docker["Action"].asString());
    EXPECT_EQ("container", docker["Type"].asString());
    EXPECT_EQ(c.event.containerId, docker["id"].asString());
    EXPECT_EQ(c.event.containerId, docker["Actor"]["ID"].asString());
    EXPECT_EQ(c.event.ns, docker["Actor"]["Attributes"]["namespace"].asString());
    EXPECT_EQ(c.event.timestampNanos, docker["timeNano"].asInt64());
    // Integer division drops the fraction: 1766646000123456789 becomes 1766646000 seconds, while
    // timeNano keeps the full value.
    EXPECT_EQ(c.event.timestampNanos / 1000000000, docker["time"].asInt64());
}

// Events as the client decodes them: namespace, topic, id, exec id, pid,
// exit status, time.
const int64_t kAt = 1766646000123456789;
// On /tasks/exit the exec id decides. Equal to the container id ("web") or empty, it is the main
// process and gives "die"; "probe-1" differs, so only an extra process ended and the event is
// dropped. "destroy" comes from /containers/delete, not from /tasks/delete, so one removal is not
// reported twice. The last flag is true only for Undecoded.
INSTANTIATE_TEST_SUITE_P(
    Topics, EngineEventTest,
    ::testing::Values(EventCase{"TaskStart", {"k8s.io", "/tasks/start", "web", "", 42, 0, kAt, false}, "start"},
                      EventCase{"MainExit", {"k8s.io", "/tasks/exit", "web", "web", 42, 137, kAt, false}, "die"},
                      EventCase{"ExitWithoutExecId", {"k8s.io", "/tasks/exit", "web", "", 42, 0, kAt, false}, "die"},
                      EventCase{"ExecExit", {"k8s.io", "/tasks/exit", "web", "probe-1", 77, 0, kAt, false}, ""},
                      EventCase{"Delete", {"k8s.io", "/containers/delete", "web", "", 0, 0, kAt, false}, "destroy"},
                      EventCase{"Create", {"k8s.io", "/containers/create", "web", "", 0, 0, kAt, false}, ""},
                      EventCase{"TaskCreate", {"k8s.io", "/tasks/create", "web", "", 42, 0, kAt, false}, ""},
                      EventCase{"TaskDelete", {"k8s.io", "/tasks/delete", "web", "web", 42, 0, kAt, false}, ""},
                      EventCase{"Undecoded", {"k8s.io", "/tasks/start", "", "", 0, 0, kAt, true}, ""},
                      EventCase{"NoId", {"k8s.io", "/containers/delete", "", "", 0, 0, kAt, false}, ""}),
    [](const ::testing::TestParamInfo<EventCase>& tested) { return std::string(tested.param.name); });

TEST(ContainerdEngineTest, EventsCarryThePidAndExitCode)
{
    // The pid and the exit code are numbers in Event but strings among the attributes, and each is
    // checked on the event kind that reports it.
    const Json::Value start = ContainerdEngine::EventOf({"k8s.io", "/tasks/start", "web", "", 42, 0, kAt, false});
    EXPECT_EQ("42", start["Actor"]["Attributes"]["pid"].asString());
    const Json::Value die = ContainerdEngine::EventOf({"k8s.io", "/tasks/exit", "web", "web", 42, 137, kAt, false});
    EXPECT_EQ("137", die["Actor"]["Attributes"]["exitCode"].asString());
}

// The fraction is padded to nine digits, so one nanosecond after the epoch ends in .000000001.
// Zero and negative times give an empty string, not a date around 1970.
TEST(ContainerdEngineTest, FormatsTimesAsRfc3339WithNanoseconds)
{
    EXPECT_EQ("2025-12-25T07:00:00.123456789Z", ContainerdEngine::FormatTime(kAt));
    EXPECT_EQ("1970-01-01T00:00:00.000000001Z", ContainerdEngine::FormatTime(1));
    EXPECT_EQ("", ContainerdEngine::FormatTime(0));
    EXPECT_EQ("", ContainerdEngine::FormatTime(-5));
}

struct WatchCase {
    const char* name;
    // Empty means no restriction, not "watch nothing".
    std::vector<std::string> configured;
    std::string ns;
    bool watched;
};

class EngineWatchTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(EngineWatchTest, WatchesEveryNamespaceButDockers)
{
    Containerd::EngineOptions options;
    options.socketPath = "/nonexistent/containerd.sock";
    options.namespaces = GetParam().configured;
    // The engine is never started here: Watches must answer from the options alone.
    const ContainerdEngine engine(options);
    EXPECT_EQ(GetParam().watched, engine.Watches(GetParam().ns));
}

// "moby" is refused both with an empty list and when it is listed by name, so configuration cannot
// switch it on. An empty namespace is refused even where the list would let others through.
INSTANTIATE_TEST_SUITE_P(
    Namespaces, EngineWatchTest,
    ::testing::Values(WatchCase{"AnyByDefault", {}, "k8s.io", true}, WatchCase{"DefaultNs", {}, "default", true},
                      WatchCase{"DockersNever", {}, "moby", false},
                      WatchCase{"DockersNeverEvenNamed", {"moby", "k8s.io"}, "moby", false},
                      WatchCase{"Named", {"k8s.io"}, "k8s.io", true},
                      WatchCase{"NotNamed", {"k8s.io"}, "default", false}, WatchCase{"Empty", {}, "", false}),
    [](const ::testing::TestParamInfo<WatchCase>& tested) { return std::string(tested.param.name); });

// A Unix socket that accepts connections into its backlog and never speaks:
// a hung containerd.
class HungSocket {
public:
    HungSocket()
    {
        // The pid keeps test processes running side by side apart. The unlink comes before bind
        // because bind fails if an earlier run left the file behind.
        path_ = "/tmp/cm-hung-containerd-" + std::to_string(::getpid()) + ".sock";
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
        // The steps run in order and stop at the first failure. The constructor does not throw;
        // the test has to check Ok() before relying on the socket.
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::listen(fd_, 64) == 0;
    }
    // Closing a Unix socket does not remove its file, so the path is unlinked separately.
    ~HungSocket()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        ::unlink(path_.c_str());
    }
    bool Ok() const { return ok_; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

struct UnansweredCase {
    const char* name;
    bool hung;  // else the socket is missing
};

class UnansweredEngineTest : public ::testing::TestWithParam<UnansweredCase> {};

// Every operation fails within its deadline (and a margin for the machine),
// nothing is remembered as an answer, and the event thread hands nothing
// and stops at once.
TEST_P(UnansweredEngineTest, EveryCallEndsWithinItsDeadline)
{
    HungSocket hung;
    ASSERT_TRUE(hung.Ok());
    Containerd::EngineOptions options;
    options.socketPath = GetParam().hung ? hung.Path() : "/nonexistent/containerd.sock";
    options.deadline = std::chrono::milliseconds(300);
    options.firstRetryMs = 50;
    // Twice the 300 ms deadline plus 700 ms of slack: each call has to return in under 1300 ms.
    const auto bound = options.deadline * 2 + std::chrono::milliseconds(700);
    ContainerdEngine engine(options);
    int notices = 0;
    ASSERT_TRUE(engine.Start([&notices](ContainerdEngine::Notice) { ++notices; }));

    // Uses the steady clock, so a change of the system time cannot distort the measurement, and
    // EXPECT, so one slow call does not hide the results of the later ones.
    const auto timed = [&](const char* what, const std::function<void()>& call) {
        const auto before = Clock::now();
        call();
        EXPECT_LT(Clock::now() - before, bound) << what;
    };
    timed("Probe", [&] { EXPECT_FALSE(engine.Probe()); });
    EXPECT_FALSE(engine.Status().answers);
    EXPECT_FALSE(engine.Describe()["answers"].asBool());
    EXPECT_EQ("containerd", engine.Describe()["kind"].asString());
    timed("List", [&] {
        // Seeded with an entry to show that a failed List empties the vector instead of leaving
        // old entries that look like an answer.
        std::vector<ContainerdEngine::Listed> listed{{"stale", "ns", 1}};
        EXPECT_FALSE(engine.List(listed).Ok());
        EXPECT_TRUE(listed.empty());
    });
    timed("Inspect", [&] {
        Engine::ContainerInfo info;
        // Unlike List, a failed Inspect must leave the caller's record as it was.
        info.name = "kept";
        const Containerd::CallResult result = engine.Inspect("web", info);
        EXPECT_FALSE(result.Ok());
        // NotFound would claim that the container does not exist, which an engine that got no
        // answer cannot know.
        EXPECT_NE(Containerd::CallResult::Code::NotFound, result.code);
        EXPECT_EQ("kept", info.name);
    });
    for (int twice = 0; twice < 2; ++twice) {  // a failure is not remembered as a refusal
        timed("Confirm", [&] { EXPECT_FALSE(engine.Confirm({Kind::Containerd, "web", "k8s.io", ""})); });
        timed("Confirm any namespace", [&] { EXPECT_FALSE(engine.Confirm({Kind::Containerd, "web", "", ""})); });
    }
    // Must come before the count is read: the callback increments a plain int without a lock.
    timed("Stop", [&] { engine.Stop(); });
    EXPECT_EQ(0, notices);
}

INSTANTIATE_TEST_SUITE_P(Sockets, UnansweredEngineTest,
                         ::testing::Values(UnansweredCase{"Missing", false}, UnansweredCase{"Hung", true}),
                         [](const ::testing::TestParamInfo<UnansweredCase>& tested) {
                             return std::string(tested.param.name);
                         });

TEST(ContainerdEngineTest, RefusesOtherCandidatesWithoutAsking)
{
    Containerd::EngineOptions options;
    options.socketPath = "/nonexistent/containerd.sock";
    ContainerdEngine engine(options);
    // The id has the full 64-character length of a Docker id, so the kind is what rules this
    // candidate out. The next two fail on an empty id and on Docker's own namespace.
    EXPECT_FALSE(engine.Confirm({Kind::Docker, std::string(64, 'a'), "", ""}));
    EXPECT_FALSE(engine.Confirm({Kind::Containerd, "", "k8s.io", ""}));
    EXPECT_FALSE(engine.Confirm({Kind::Containerd, "web", "moby", ""}));
    ASSERT_TRUE(engine.Start([](ContainerdEngine::Notice) {}));
    EXPECT_FALSE(engine.Start([](ContainerdEngine::Notice) {})) << "an engine's thread runs once";
}

}  // namespace
