/*
 * Checks the client's failures, the cancelling of the event stream and the decoding of events, all
 * without a running containerd. A table of client calls is run against sockets that are missing,
 * not listened on or silent, to see that each call ends with a fitting error in bounded time. The
 * stream tests use the same sockets to tell a cancelled run, which is Ok, from one that found no
 * engine. The decoding tests build payloads with containerd's protobuf classes and compare the
 * decoded event field by field.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ContainerdClient.h"
#include "ContainerdEventStream.h"
#include "github.com/containerd/containerd/api/events/container.pb.h"
#include "github.com/containerd/containerd/api/events/task.pb.h"
#include "support/TempTree.h"
#include "support/UnlistenedSocket.h"

namespace {

using Containerd::CallResult;
using Code = Containerd::CallResult::Code;

// A Unix socket that accepts connections into its backlog and never answers:
// a containerd that hangs.
class SilentListener {
public:
    // Uses EXPECT, as a fatal ASSERT cannot be used in a constructor.
    SilentListener()
    {
        path_ = dir_.Path("containerd.sock");
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and the copy leaves its last byte alone, so the path stays
        // terminated.
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        // No accept follows: the kernel completes connections into the backlog by itself, so a
        // client connects successfully and then waits for bytes that do not come.
        EXPECT_EQ(0, listen(fd_, 16));
    }
    // Runs before the members are destroyed, so the socket is closed before its directory object
    // goes.
    ~SilentListener() { close(fd_); }
    const std::string& Path() const { return path_; }

private:
    TestSupport::TempTree dir_{"cm-hung-containerd"};
    std::string path_;
    int fd_ = -1;
};

// Every call of the client, as one callable each.
struct CallCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores only.
    const char* name;
    // Each callable keeps the output in a local variable and hands back the result alone, which
    // gives calls with different outputs one signature.
    std::function<CallResult(const Containerd::Client&)> call;
};

// Both failure tests below run once per row, so a client call without a row here is not covered by
// them.
const CallCase kCalls[] = {
    {"Version",
     [](const Containerd::Client& c) {
         Containerd::Version v;
         return c.GetVersion(v);
     }},
    {"Namespaces",
     [](const Containerd::Client& c) {
         std::vector<std::string> n;
         return c.ListNamespaces(n);
     }},
    {"Containers",
     [](const Containerd::Client& c) {
         std::vector<Containerd::Container> l;
         return c.ListContainers("k8s.io", l);
     }},
    {"Container",
     [](const Containerd::Client& c) {
         // The ids and names in this table are made up; with nobody answering they are not looked
         // up.
         Containerd::Container x;
         return c.GetContainer("k8s.io", "a", x);
     }},
    {"Task",
     [](const Containerd::Client& c) {
         Containerd::Task t;
         return c.GetTask("k8s.io", "a", t);
     }},
    {"Tasks",
     [](const Containerd::Client& c) {
         std::vector<Containerd::Task> t;
         return c.ListTasks("k8s.io", t);
     }},
    {"ImageTarget",
     [](const Containerd::Client& c) {
         std::string d;
         return c.GetImageTarget("k8s.io", "i", d);
     }},
};

class ContainerdCallTest : public ::testing::TestWithParam<CallCase> {};

// Covers two ways to have no engine: a path without a socket, and a socket file nobody listens on.
// The system reports them as different connect errors, but callers must see Unavailable for both.
TEST_P(ContainerdCallTest, NoEngineIsUnavailable)
{
    TestSupport::UnlistenedSocket refused;
    for (const std::string& socket : {std::string(TestSupport::kMissingSocket), refused.Path()}) {
        const Containerd::Client client(Containerd::ClientOptions{socket, std::chrono::milliseconds(2000)});
        const CallResult result = GetParam().call(client);
        EXPECT_EQ(Code::Unavailable, result.code) << socket << ": " << result.message;
        EXPECT_FALSE(result.message.empty());
    }
}

TEST_P(ContainerdCallTest, HungEngineEndsAtTheDeadline)
{
    SilentListener hung;
    const Containerd::Client client(Containerd::ClientOptions{hung.Path(), std::chrono::milliseconds(200)});
    // The call runs on its own thread, so its duration can be limited from outside.
    std::future<CallResult> answer = std::async(std::launch::async, [&] { return GetParam().call(client); });
    // Far beyond the deadline: only a call without one would still wait.
    ASSERT_EQ(std::future_status::ready, answer.wait_for(std::chrono::seconds(20)));
    const CallResult result = answer.get();
    EXPECT_FALSE(result.Ok());
    // Either code is accepted: what counts is that the call gives up and says that the engine did
    // not answer.
    EXPECT_TRUE(result.code == Code::DeadlineExceeded || result.code == Code::Unavailable) << result.message;
}

// Names the runs after the rows, as in Calls/ContainerdCallTest.NoEngineIsUnavailable/Version.
INSTANTIATE_TEST_SUITE_P(Calls, ContainerdCallTest, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<CallCase>& tested) { return tested.param.name; });

// Cancel is lasting: it also holds for runs that begin later, and the second Run shows that the
// first has not used it up. Against this silent socket a Run that did subscribe would not return.
TEST(ContainerdEventStreamTest, CancelBeforeRunEndsEveryRunAtOnce)
{
    SilentListener hung;
    const Containerd::Client client(Containerd::ClientOptions{hung.Path(), std::chrono::milliseconds(200)});
    Containerd::EventStream stream(client);
    stream.Cancel();
    int events = 0;
    EXPECT_TRUE(stream.Run([&events](const Containerd::Event&) { ++events; }).Ok());
    EXPECT_TRUE(stream.Run([&events](const Containerd::Event&) { ++events; }).Ok());
    EXPECT_EQ(0, events);
}

TEST(ContainerdEventStreamTest, CancelEndsARunWaitingOnAHungEngine)
{
    SilentListener hung;
    // The 200 ms limit is shorter than the 500 ms wait below, so a Run that obeyed the limit would
    // have ended before that check.
    const Containerd::Client client(Containerd::ClientOptions{hung.Path(), std::chrono::milliseconds(200)});
    Containerd::EventStream stream(client);
    std::future<CallResult> run =
        std::async(std::launch::async, [&stream] { return stream.Run([](const Containerd::Event&) {}); });
    // The subscription has no deadline: it waits until cancelled.
    EXPECT_EQ(std::future_status::timeout, run.wait_for(std::chrono::milliseconds(500)));
    stream.Cancel();
    ASSERT_EQ(std::future_status::ready, run.wait_for(std::chrono::seconds(20)));
    // Being cancelled is a normal end for a run, not an error.
    EXPECT_TRUE(run.get().Ok());
}

// Called on the test's own thread, because without an engine Run has to return by itself. The
// error code lets a caller tell this end from a cancelled one.
TEST(ContainerdEventStreamTest, NoEngineEndsTheRunUnavailable)
{
    const Containerd::Client client(Containerd::ClientOptions{TestSupport::kMissingSocket});
    Containerd::EventStream stream(client);
    const CallResult result = stream.Run([](const Containerd::Event&) {});
    EXPECT_EQ(Code::Unavailable, result.code) << result.message;
}

// One row of the decoding table: topic and payload go in, and the fields after them are what the
// event must hold.
struct DecodeCase {
    const char* name;
    std::string topic;
    std::string payload;
    std::string containerId;
    std::string processId;
    // 0 stands for a payload that names no pid, as with the container events.
    int pid;
    uint32_t exitStatus;
    // True only for a known topic whose bytes do not parse. An unknown topic stays false even with
    // broken bytes, since its payload is not read as a message.
    bool undecoded;
};

// Fills one message and returns its wire bytes. M must be spelled out at the call, because it
// cannot be deduced from a lambda.
template <typename M>
std::string Bytes(const std::function<void(M&)>& fill)
{
    M message;
    fill(message);
    return message.SerializeAsString();
}

// The row without a payload is not an error: zero bytes are a valid protobuf message with each
// field at its default, so the event comes out empty but decoded.
std::vector<DecodeCase> DecodeCases()
{
    namespace ev = ::containerd::events;
    return {
        {"ContainerCreate", "/containers/create", Bytes<ev::ContainerCreate>([](auto& m) {
             m.set_id("web");
             m.set_image("img");
         }),
         "web", "", 0, 0, false},
        {"ContainerDelete", "/containers/delete", Bytes<ev::ContainerDelete>([](auto& m) { m.set_id("web"); }), "web",
         "", 0, 0, false},
        {"TaskStart", "/tasks/start", Bytes<ev::TaskStart>([](auto& m) {
             m.set_container_id("web");
             m.set_pid(77);
         }),
         "web", "", 77, 0, false},
        {"TaskExitOfMain", "/tasks/exit", Bytes<ev::TaskExit>([](auto& m) {
             // For the main process the exit's id equals the container's id; the exec row below
             // has "probe" there instead. This difference is how a reader of events tells the two
             // exits apart.
             m.set_container_id("web");
             m.set_id("web");
             m.set_pid(77);
             m.set_exit_status(137);
         }),
         "web", "web", 77, 137, false},
        {"TaskExitOfExec", "/tasks/exit", Bytes<ev::TaskExit>([](auto& m) {
             // The exit status is left unset and so reads as 0.
             m.set_container_id("web");
             m.set_id("probe");
             m.set_pid(80);
         }),
         "web", "probe", 80, 0, false},
        {"TaskDelete", "/tasks/delete", Bytes<ev::TaskDelete>([](auto& m) {
             // The message's own id is left unset here, so the expected process id is empty
             // although the container id is known.
             m.set_container_id("web");
             m.set_pid(77);
             m.set_exit_status(1);
         }),
         "web", "", 77, 1, false},
        {"EmptyPayload", "/tasks/start", "", "", "", 0, 0, false},
        {"Garbage", "/tasks/start", std::string("\xff\xff\xff\xff", 4), "", "", 0, 0, true},
        // A field cut short: the length says 3 bytes, 2 follow.
        {"Truncated", "/containers/delete", std::string("\x0a\x03we", 4), "", "", 0, 0, true},
        {"UnknownTopic", "/snapshot/prepare", std::string("\xff\xff", 2), "", "", 0, 0, false},
    };
}

class ContainerdDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Namespace, topic and timestamp are passed in beside the payload, so they must come through
// unchanged even in the rows whose payload cannot be decoded.
TEST_P(ContainerdDecodeTest, ReadsThePayloadByTopic)
{
    const DecodeCase& c = GetParam();
    const Containerd::Event event = Containerd::DecodeEvent("k8s.io", c.topic, 1234, c.payload);
    EXPECT_EQ("k8s.io", event.ns);
    EXPECT_EQ(c.topic, event.topic);
    EXPECT_EQ(1234, event.timestampNanos);
    EXPECT_EQ(c.containerId, event.containerId);
    EXPECT_EQ(c.processId, event.processId);
    EXPECT_EQ(c.pid, event.pid);
    EXPECT_EQ(c.exitStatus, event.exitStatus);
    EXPECT_EQ(c.undecoded, event.undecoded);
}

INSTANTIATE_TEST_SUITE_P(Topics, ContainerdDecodeTest, ::testing::ValuesIn(DecodeCases()),
                         [](const ::testing::TestParamInfo<DecodeCase>& tested) { return tested.param.name; });

}  // namespace
