#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AbstractMessageReceiver.h"
#include "framework/Engine.h"
#include "framework/Module.h"
#include "framework/Task.h"
#include "process_collect/ProcessCollectModule.h"
#include "process_collect/ProcsFullTask.h"
#include "process_collect/ProcsMessage.h"
#include "process_collect/ProcsRealTask.h"
#include "process_collect/ProcsRegistMessage.h"
#include "support/Eventually.h"

namespace {

using Engine::ProcsMessage;
using Info = std::shared_ptr<ProcsMessage::procInfo>;

using TestSupport::Eventually;

// Records every process event that reaches it, on its own thread.
class EventRecorder : public Framework::Task, public Engine::AbstractMessageReceiver {
public:
    explicit EventRecorder(const std::string& name)
        : Task(name, "test_feature", Framework::TaskCondition::TASK_TYPE_COLLECTOR, 1024)
    {
    }

    void ProcsMessageAction(int pid, unsigned int kind, Info info) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(Event{pid, kind, std::move(info)});
    }

    struct Event {
        int pid;
        unsigned int kind;
        Info info;
    };

    int Count(int pid, unsigned int kind) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int count = 0;
        for (const Event& event : events_) {
            count += event.pid == pid && event.kind == kind ? 1 : 0;
        }
        return count;
    }
    Info First(int pid, unsigned int kind) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Event& event : events_) {
            if (event.pid == pid && event.kind == kind) {
                return event.info;
            }
        }
        return nullptr;
    }
    int CountFor(int pid) const { return Count(pid, 1) + Count(pid, 2) + Count(pid, 3); }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// Sets a flag when handled: queued after whatever reached the task before.
class Marker : public Framework::Message {
public:
    explicit Marker(std::atomic<bool>& seen) : seen_(seen) {}
    int MessageHandle(void*) override
    {
        seen_ = true;
        return 0;
    }

private:
    std::atomic<bool>& seen_;
};

class TestModule : public Framework::Module {
public:
    explicit TestModule(std::vector<Framework::Task*> tasks) : Module("pc_test_module"), tasks_(std::move(tasks)) {}
    int Init() override
    {
        Module::Init();
        for (Framework::Task* task : tasks_) {
            RegisterTask(task, false);
        }
        tasks_.clear();
        return 0;
    }

private:
    std::vector<Framework::Task*> tasks_;
};

// A child that stays until released: with exec it runs a shell that waits
// for a line on its standard input, without exec it waits in a read.
class Child {
public:
    explicit Child(bool exec)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[1]);
            if (exec) {
                dup2(fds[0], 0);
                execl("/bin/sh", "sh", "-c", "read line", static_cast<char*>(nullptr));
                _exit(127);
            }
            char byte;
            while (read(fds[0], &byte, 1) < 0) {
            }
            _exit(0);
        }
        close(fds[0]);
        release_ = fds[1];
    }
    ~Child() { Reap(); }

    int Pid() const { return pid_; }
    void Reap()
    {
        if (release_ >= 0) {
            close(release_);
            release_ = -1;
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
            pid_ = -pid_;
        }
    }

private:
    int pid_ = -1;
    int release_ = -1;
};

class ProcsEventsTest : public ::testing::Test {
protected:
    void Start(bool forceProcScan)
    {
        if (forceProcScan) {
            engine_.AddModule(new TestModule({new Engine::ProcsRealTask(true)}));
        } else {
            engine_.AddModule(CreateModule());
        }
        recorder_ = new EventRecorder("pc_test_recorder");
        sentinel_ = new EventRecorder("pc_test_sentinel");
        engine_.AddModule(new TestModule({recorder_, sentinel_}));
        engine_.StartTasks();
        real_ = dynamic_cast<Engine::ProcsRealTask*>(engine_.FindTask("procs_real_task"));
        ASSERT_NE(real_, nullptr);
        ASSERT_TRUE(Eventually([this] { return real_->IsListening(); }));
        SetRegistered(recorder_, true);
        SetRegistered(sentinel_, true);
    }

    void SetRegistered(EventRecorder* task, bool on)
    {
        for (unsigned int kind : {1u, 2u, 3u}) {
            Framework::Message* message =
                on ? static_cast<Framework::Message*>(new Engine::ProcsRegistMessage(kind, task))
                   : new Engine::ProcsUnRegistMessage(kind, task);
            ASSERT_EQ(task->SendDirectMsg("procs_real_task", message), 1);
        }
        ASSERT_TRUE(Eventually([&] {
            return real_->IsRegistered(1, task) == on && real_->IsRegistered(2, task) == on &&
                   real_->IsRegistered(3, task) == on;
        }));
    }

    void TearDown() override { engine_.StopTasks(); }

    Framework::Engine engine_;
    Engine::ProcsRealTask* real_ = nullptr;
    EventRecorder* recorder_ = nullptr;
    EventRecorder* sentinel_ = nullptr;
};

std::string RealPath(const char* path)
{
    char resolved[PATH_MAX];
    return realpath(path, resolved) != nullptr ? resolved : "";
}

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
    EXPECT_EQ(recorder_->Count(pid, 2), 0);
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
    EXPECT_EQ(recorder_->Count(pid, 1), 1);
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
