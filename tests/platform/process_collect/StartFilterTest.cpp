// What a task registered with host command names is handed: the starts of
// container processes and of listed host programs, and every exit but those
// of processes whose every start was withheld unread.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_collect/StartFilter.h"

namespace {

using Info = Engine::StartFilter::Info;

enum class Start { InContainer, ListedHostProgram, OtherHostProgram, ListedWithoutPath, Unread };

Info Record(int pid, Start start)
{
    Info info;
    info.pid = pid;
    if (start == Start::Unread) {
        return info;  // what the reader makes of a process it could not read
    }
    info.auxValue = 4242;
    info.processPath = start == Start::ListedWithoutPath ? "" : "/usr/bin/prog";
    info.commName = start == Start::ListedHostProgram || start == Start::ListedWithoutPath ? "runc" : "bash";
    if (start == Start::InContainer) {
        info.containerId = std::string(64, 'c');
    }
    return info;
}

struct Case {
    const char* name;
    std::vector<Start> starts;  // the process's starts, in order
    std::vector<bool> handed;   // which of them the task is handed
    bool exitHanded;
};

class StartFilterTest : public ::testing::TestWithParam<Case> {};

TEST_P(StartFilterTest, StartsAndTheExitThatFollows)
{
    const Case& c = GetParam();
    Engine::StartFilter filter({"runc", "containerd-shim"});
    constexpr int kPid = 700;
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
        const Info info = Record(kPid, c.starts[i]);
        EXPECT_EQ(filter.TakeStart(kPid, &info), c.handed[i]) << "start " << i;
    }
    EXPECT_EQ(filter.TakeExit(kPid), c.exitHanded);
    // The pid is forgotten at its exit: a new process that takes it starts
    // afresh, and an exit nobody started is handed over.
    EXPECT_TRUE(filter.TakeExit(kPid));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFilterTest,
    ::testing::Values(Case{"ContainerProcess", {Start::InContainer}, {true}, true},
                      Case{"ListedHostProgram", {Start::ListedHostProgram}, {true}, true},
                      Case{"ListedNameWithoutPath", {Start::ListedWithoutPath}, {false}, true},
                      // Read while it ran: a scan may have seen it, so its exit comes.
                      Case{"OtherHostProgram", {Start::OtherHostProgram}, {false}, true},
                      Case{"EndedBeforeItWasRead", {Start::Unread}, {false}, false},
                      // A fork handed over, then an exec read too late: the task
                      // knows the process, so it hears of its end.
                      Case{"HandedForkThenUnreadExec", {Start::InContainer, Start::Unread}, {true, false}, true},
                      Case{"UnreadForkThenHandedExec", {Start::Unread, Start::InContainer}, {false, true}, true},
                      Case{"NoStartSeen", {}, {}, true}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(StartFilterBoundTest, PastTheBoundEveryExitIsHandedOver)
{
    Engine::StartFilter filter({});
    const Info unread;
    for (int pid = 1; pid <= static_cast<int>(Engine::StartFilter::kMaxRemembered) + 1; ++pid) {
        EXPECT_FALSE(filter.TakeStart(pid, &unread));
    }
    EXPECT_TRUE(filter.TakeExit(1)) << "forgotten once past the bound";
    const Info again;
    EXPECT_FALSE(filter.TakeStart(5, &again));
    EXPECT_FALSE(filter.TakeExit(5)) << "remembered again after the bound";
}

}  // namespace
