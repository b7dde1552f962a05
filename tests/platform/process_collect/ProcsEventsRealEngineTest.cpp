// What the process collection delivers for a container's processes: the
// runtime's init process shows first (a new process that has not executed a
// program yet), then the exec of the real program, with the same pid and
// start time, so that a receiver can replace the record it keeps. The exec's
// record is read after the exec has completed: program, command name and
// arguments are the new program's.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcsEventsKit.h"
#include "process_collect/ProcessReader.h"
#include "support/RealEngine.h"

namespace {

using namespace ProcsEventsKit;
using Engine::ProcessReader;
using TestSupport::RealEngine;

using ProcsEventsRealEngineTest = ProcsEventsFixture;

// The pid of the first process announced with that command line.
int AnnouncedWith(const EventRecorder& recorder, const std::string& containerId, const std::string& cmdline)
{
    for (const auto& event : recorder.Events()) {
        if (event.kind == 1 && event.info && event.info->containerId == containerId && event.info->cmdline == cmdline) {
            return event.pid;
        }
    }
    return 0;
}

// The process that holds pid now (told by its start time, since the pid may
// have served others before it) has not ended, and its last creation record
// is the program's, whole. comms: the command names it may show. Its start
// time is kept in startTime.
void ExpectProgramRecordLast(const EventRecorder& recorder, int pid, const std::string& containerId,
                             const std::vector<std::string>& comms, const std::string& cmdline, uint64_t& startTime)
{
    ProcessReader::Sighting seen;
    ASSERT_TRUE(ProcessReader::Look(pid, false, seen));
    startTime = seen.startTime;
    const std::vector<EventRecorder::Event> events = recorder.EventsOfProcess(pid, seen.startTime);
    Info last;
    for (const auto& event : events) {
        ASSERT_NE(event.kind, 3u) << "ended while it runs";
        ASSERT_NE(event.info, nullptr);
        EXPECT_EQ(event.info->auxValue, seen.startTime) << event.info->commName;
        last = event.info;
    }
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->pid, pid);
    EXPECT_NE(std::find(comms.begin(), comms.end(), last->commName), comms.end()) << last->commName;
    EXPECT_EQ(last->processPath, "/bin/busybox");
    EXPECT_EQ(last->cmdline, cmdline);
    EXPECT_EQ(last->containerId, containerId);
    std::printf("[ figures  ] pid %d: %zu records, first '%s' path '%s'\n", pid, events.size(),
                events.front().info->commName.c_str(), events.front().info->processPath.c_str());
}

TEST_F(ProcsEventsRealEngineTest, MainAndExecProcessesEndWithTheirProgramsRecord)
{
    REQUIRE_REAL_ENGINE();
    Start(false);
    if (real_->UsesProcScan()) {
        GTEST_SKIP() << "the process-events connector is not available here";
    }
    const std::string name = RealEngine::UniqueName("pc-events");
    TestSupport::ContainerGuard guard(name);
    std::string id;
    ASSERT_EQ(
        RealEngine::Docker({"run", "-d", "--network", "none", "--name", name, RealEngine::kImage, "sleep", "300"}, &id),
        0);
    ASSERT_EQ(id.size(), 64u) << id;

    int mainPid = 0;
    ASSERT_TRUE(Eventually([&] { return (mainPid = AnnouncedWith(*recorder_, id, "sleep 300")) != 0; }));
    std::string statePid;
    ASSERT_EQ(RealEngine::Docker({"inspect", "--format", "{{.State.Pid}}", name}, &statePid), 0);
    EXPECT_EQ(std::to_string(mainPid), statePid);
    uint64_t mainStart = 0;
    ExpectProgramRecordLast(*recorder_, mainPid, id, {"sleep"}, "sleep 300", mainStart);

    ASSERT_EQ(RealEngine::Docker({"exec", "-d", name, "sleep", "299"}), 0);
    int execPid = 0;
    ASSERT_TRUE(Eventually([&] { return (execPid = AnnouncedWith(*recorder_, id, "sleep 299")) != 0; }));
    uint64_t execStart = 0;
    ExpectProgramRecordLast(*recorder_, execPid, id, {"sleep"}, "sleep 299", execStart);

    // Two execs in one process: the shell, then the program. Busybox's shell
    // runs its own applets through /proc/self/exe, so the kernel names the
    // program "exe" at its exec, and busybox renames it "sleep" just after;
    // the record holds whichever it was when it was read.
    ASSERT_EQ(RealEngine::Docker({"exec", "-d", name, "sh", "-c", "exec sleep 298"}), 0);
    int shellPid = 0;
    ASSERT_TRUE(Eventually([&] { return (shellPid = AnnouncedWith(*recorder_, id, "sleep 298")) != 0; }));
    uint64_t shellStart = 0;
    ExpectProgramRecordLast(*recorder_, shellPid, id, {"sleep", "exe"}, "sleep 298", shellStart);

    ASSERT_EQ(RealEngine::Docker({"rm", "-f", name}), 0);
    // Each ends once.
    EXPECT_TRUE(Eventually([&] {
        return recorder_->CountOfProcess(mainPid, mainStart, 3) == 1 &&
               recorder_->CountOfProcess(execPid, execStart, 3) == 1 &&
               recorder_->CountOfProcess(shellPid, shellStart, 3) == 1;
    }));
}

}  // namespace
