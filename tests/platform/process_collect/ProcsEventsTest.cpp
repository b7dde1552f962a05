#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ProcsEventsKit.h"
#include "process_collect/ProcsFullTask.h"

namespace {

using namespace ProcsEventsKit;

using ProcsEventsTest = ProcsEventsFixture;

TEST_F(ProcsEventsTest, ExecIsReportedOnceAsKindOneAndExitAsKindThree)
{
    Start(false);
    if (real_->UsesProcScan()) {
        GTEST_SKIP() << "the process-events connector is not available here";
    }
    Child child(true);
    const int pid = child.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Eventually([&] { return recorder_->Count(pid, 1) > 0; }));
    const Info info = recorder_->First(pid, 1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->pid, pid);
    EXPECT_EQ(info->auxId, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(info->commName, "sh");
    EXPECT_EQ(info->processPath, RealPath("/bin/sh"));
    EXPECT_EQ(info->cmdline, "sh -c read line");
    EXPECT_GT(info->auxValue, 0u);

    child.Reap();
    ASSERT_TRUE(Eventually([&] { return recorder_->Count(pid, 3) > 0; }));
    EXPECT_EQ(recorder_->Count(pid, 1), 1);
    // The fork is held back for kForkHoldMs; on a loaded machine the child
    // can take longer than that to reach its exec, and then it is a new
    // process first (kind 2, before the kind 1), as the hold says.
    const auto events = recorder_->EventsOf(pid);
    ASSERT_FALSE(events.empty());
    EXPECT_LE(recorder_->Count(pid, 2), 1);
    if (events.front().kind == 2) {
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[1].kind, 1u);
    } else {
        EXPECT_EQ(events.front().kind, 1u);
    }
    EXPECT_EQ(recorder_->Count(pid, 3), 1);
    EXPECT_EQ(recorder_->First(pid, 3)->pid, pid);
}

TEST_F(ProcsEventsTest, ForkWithoutExecIsReportedOnceAsKindTwo)
{
    Start(false);
    if (real_->UsesProcScan()) {
        GTEST_SKIP() << "the process-events connector is not available here";
    }
    Child child(false);
    const int pid = child.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Eventually([&] { return recorder_->Count(pid, 2) > 0; }));
    EXPECT_EQ(recorder_->First(pid, 2)->auxId, static_cast<uint32_t>(getpid()));

    // A thread of this process is no new process.
    std::thread([] {}).join();

    child.Reap();
    ASSERT_TRUE(Eventually([&] { return recorder_->Count(pid, 3) > 0; }));
    EXPECT_EQ(recorder_->Count(pid, 2), 1);
    EXPECT_EQ(recorder_->Count(pid, 1), 0);
}

TEST_F(ProcsEventsTest, BurstOfShortLivedProcessesLosesNoExit)
{
    Start(false);
    if (real_->UsesProcScan()) {
        GTEST_SKIP() << "the process-events connector is not available here";
    }
    constexpr int kChildren = 500;
    std::vector<int> pids;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (int pid : pids) {
        waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(Eventually(
        [&] { return std::all_of(pids.begin(), pids.end(), [&](int pid) { return recorder_->Count(pid, 3) > 0; }); }));
    for (int pid : pids) {
        EXPECT_EQ(recorder_->Count(pid, 3), 1) << pid;
        EXPECT_EQ(recorder_->Count(pid, 1), 0) << pid;
    }
}

TEST_F(ProcsEventsTest, NothingArrivesAfterUnregistration)
{
    Start(false);
    SetRegistered(recorder_, false);
    Child child(true);
    const int pid = child.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Eventually([&] { return sentinel_->Count(pid, 1) > 0; }));
    child.Reap();
    // The sentinel is still registered; once it has the exit, anything sent
    // to the recorder would already be queued ahead of the marker.
    ASSERT_TRUE(Eventually([&] { return sentinel_->Count(pid, 3) > 0; }));
    std::atomic<bool> flushed{false};
    ASSERT_EQ(recorder_->SendAgileMsg(recorder_, new Marker(flushed)), 1);
    ASSERT_TRUE(Eventually([&] { return flushed.load(); }));
    EXPECT_EQ(recorder_->CountFor(pid), 0);
}

// A task registered with host commands hears of the starts of processes
// outside every container only for those commands, and of the exits of all
// but those it was never told of because they ended before the reader could
// read them. The recorder, registered without them, hears of everything.
// Short processes show it on any host: ended before the reader looks, their
// records name no container and no program.
TEST_F(ProcsEventsTest, HostProcessStartsReachAFilteredTaskOnlyForItsCommands)
{
    Start(false);
    if (real_->UsesProcScan()) {
        GTEST_SKIP() << "the process-events connector is not available here";
    }
    for (unsigned int kind : {Engine::kProcsEventExec, Engine::kProcsEventFork}) {
        ASSERT_EQ(
            sentinel_->SendDirectMsg("procs_real_task", new Engine::ProcsRegistMessage(kind, sentinel_, false,
                                                                                       std::vector<std::string>{"sh"})),
            1);
    }
    // Messages to the task are handled in order: once this one is, so are
    // the registrations before it.
    ASSERT_EQ(sentinel_->SendDirectMsg("procs_real_task", new Engine::ProcsUnRegistMessage(4, sentinel_)), 1);
    ASSERT_TRUE(Eventually([&] { return !real_->IsRegistered(4, sentinel_); }));

    Child shell(true);  // runs sh, a listed command
    ASSERT_GT(shell.Pid(), 0);
    const int shellPid = shell.Pid();
    ASSERT_TRUE(Eventually([&] { return sentinel_->Count(shellPid, 1) > 0; })) << "a listed command was filtered";
    std::vector<int> shortOnes;
    for (int i = 0; i < 20; ++i) {
        Child done(std::vector<std::string>{"/bin/true"});
        ASSERT_GT(done.Pid(), 0);
        shortOnes.push_back(done.Pid());
    }  // each reaped as it goes
    shell.Reap();
    // Each task gets its events in order: once the shell's exit is there,
    // everything sent before it to the same task is there too.
    ASSERT_TRUE(Eventually([&] { return sentinel_->Count(shellPid, 3) > 0 && recorder_->Count(shellPid, 3) > 0; }))
        << "the exit of a process the task was told of did not reach it";
    int unread = 0;
    for (int pid : shortOnes) {
        EXPECT_EQ(recorder_->Count(pid, 3), 1) << "the unfiltered task missed an exit";
        if (sentinel_->Count(pid, 1) + sentinel_->Count(pid, 2) > 0) {
            // A start read while it ran (its fork, or in this host's cgroup):
            // the task was told of it, so it hears of its end.
            EXPECT_EQ(sentinel_->Count(pid, 3), 1) << "the exit of a process the task was told of";
            continue;
        }
        bool everRead = false;
        for (const auto& event : recorder_->EventsOf(pid)) {
            everRead = everRead || (event.kind != 3 && event.info && event.info->auxValue != 0);
        }
        if (everRead) {
            continue;  // a host process read while it ran: its exit may come
        }
        ++unread;
        EXPECT_EQ(sentinel_->CountFor(pid), 0)
            << "a process outside every container that ended before it was read reached the filtered task";
    }
    if (unread == 0) {
        GTEST_SKIP() << "every short process was read while it still ran";
    }
}

TEST_F(ProcsEventsTest, ProcScanReportsANewChildAndItsExit)
{
    Start(true);
    EXPECT_TRUE(real_->UsesProcScan());
    Child child(true);
    const int pid = child.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Eventually([&] { return recorder_->Count(pid, 1) > 0; }));
    child.Reap();
    ASSERT_TRUE(Eventually([&] { return recorder_->Count(pid, 3) > 0; }));
    // A scan between the fork and the exec sees the copy of this program
    // first; the exec is then one more kind 1, with the shell.
    int shells = 0;
    for (const auto& event : recorder_->EventsOf(pid)) {
        shells += event.kind == 1 && event.info && event.info->commName == "sh" ? 1 : 0;
    }
    EXPECT_EQ(shells, 1);
    EXPECT_LE(recorder_->Count(pid, 1), 2);
    EXPECT_EQ(recorder_->Count(pid, 3), 1);
}

TEST_F(ProcsEventsTest, FullMapHoldsThisProcessAndNoThreads)
{
    Start(false);
    auto* full = dynamic_cast<Engine::ProcsFullTask*>(engine_.FindTask("procs_full_task"));
    ASSERT_NE(full, nullptr);
    std::atomic<long> threadId{0};
    std::atomic<bool> release{false};
    std::thread thread([&] {
        threadId = syscall(SYS_gettid);
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(Eventually([&] { return threadId.load() != 0; }));
    std::map<int, Info> map;
    const int count = full->GetProcsMap(map);
    release = true;
    thread.join();

    EXPECT_EQ(count, static_cast<int>(map.size()));
    ASSERT_EQ(map.count(getpid()), 1u);
    EXPECT_EQ(map[getpid()]->pid, getpid());
    EXPECT_EQ(map.count(static_cast<int>(threadId.load())), 0u);
}

// The threads of this process and their voluntary context switches (each
// one a wake-up after a sleep), by thread id.
std::map<int, std::pair<std::string, long>> ThreadWakeUps()
{
    std::map<int, std::pair<std::string, long>> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(entry.path() / "status");
        std::string line;
        std::string name;
        long switches = -1;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) {
                name = line.substr(line.find_first_not_of(" \t", 5));
            } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                switches = std::stol(line.substr(24));
            }
        }
        threads[std::stoi(entry.path().filename().string())] = {name, switches};
    }
    return threads;
}

// With nothing to do, the module's task threads sleep: no periodic wake-up
// (the reader thread wakes for the machine's process events, so it is left
// out). Each thread is watched over a window in which a wait with a time-out
// of a second or less would wake at least twice.
TEST(ProcsIdleTest, TaskThreadsDoNotWakeWithoutMessages)
{
    Framework::Engine engine;
    const auto before = ThreadWakeUps();
    engine.AddModule(CreateModule());
    engine.StartTasks();
    auto* real = dynamic_cast<Engine::ProcsRealTask*>(engine.FindTask("procs_real_task"));
    ASSERT_NE(real, nullptr);
    ASSERT_TRUE(Eventually([&] { return real->IsListening(); }));
    std::map<int, std::pair<std::string, long>> tasks;
    ASSERT_TRUE(Eventually([&] {
        tasks.clear();
        for (const auto& [tid, thread] : ThreadWakeUps()) {
            if (before.count(tid) == 0 && thread.first != "procs_events") {
                tasks[tid] = thread;
            }
        }
        return tasks.size() == 2;
    })) << "the two task threads of the module";
    // Settled first: starting up, a thread may block on a lock or two.
    auto settled = [&] {
        const auto now = ThreadWakeUps();
        bool same = true;
        for (auto& [tid, thread] : tasks) {
            same = same && now.count(tid) == 1 && now.at(tid).second == thread.second;
            thread = now.count(tid) == 1 ? now.at(tid) : thread;
        }
        return same;
    };
    ASSERT_TRUE(Eventually([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return settled();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const auto after = ThreadWakeUps();
    for (const auto& [tid, thread] : tasks) {
        ASSERT_EQ(after.count(tid), 1u);
        EXPECT_LE(after.at(tid).second - thread.second, 1) << "thread " << tid << " woke periodically";
    }
    engine.StopTasks();
}

TEST(ProcsModuleTest, FactoryAndMessageDispatch)
{
    std::unique_ptr<Framework::Module> module(CreateModule());
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(module->name(), "process_collect_module");

    EventRecorder receiver("pc_test_receiver");
    Engine::ProcsRealTask real;
    Engine::ProcsMessage message(7, 2, std::make_shared<ProcsMessage::procInfo>());
    EXPECT_EQ(message.MessageHandle(nullptr), -1);
    EXPECT_EQ(message.MessageHandle(static_cast<Framework::Task*>(&real)), -1);
    EXPECT_EQ(message.MessageHandle(static_cast<Framework::Task*>(&receiver)), 0);
    EXPECT_EQ(receiver.Count(7, 2), 1);

    Engine::ProcsRegistMessage regist(3, &receiver);
    EXPECT_EQ(regist.MessageHandle(nullptr), -1);
    EXPECT_EQ(regist.MessageHandle(static_cast<Framework::Task*>(&receiver)), -1);
    EXPECT_EQ(regist.MessageHandle(static_cast<Framework::Task*>(&real)), 0);
    EXPECT_TRUE(real.IsRegistered(3, &receiver));
    Engine::ProcsUnRegistMessage unregist(3, &receiver);
    EXPECT_EQ(unregist.MessageHandle(static_cast<Framework::Task*>(&receiver)), -1);
    EXPECT_EQ(unregist.MessageHandle(static_cast<Framework::Task*>(&real)), 0);
    EXPECT_FALSE(real.IsRegistered(3, &receiver));
}

}  // namespace
