// The engine with real task threads: lifecycle, pacing, ordering under
// concurrent senders, prompt shutdown and module loading.

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/Engine.h"
#include "framework/EventWaiter.h"
#include "framework/Module.h"
#include "support/FrameworkTestTasks.h"

using Framework::DataMessage;
using FrameworkTest::Eventually;
using FrameworkTest::RecordingTask;
using Clock = std::chrono::steady_clock;

namespace {

// What a task saw, kept outside it: the engine deletes tasks on StopTasks.
struct Observation {
    std::atomic<int> inits{0};
    std::atomic<int> uninits{0};
    std::atomic<int> passes{0};
    std::thread::id initThread;
    std::thread::id uninitThread;
    std::string threadName;
    std::mutex mutex;
    std::vector<Clock::time_point> passStarts;
};

class ObservedTask : public RecordingTask {
public:
    ObservedTask(const std::string& name, Observation& seen) : RecordingTask(name), seen_(seen) {}
    int Init() override
    {
        seen_.initThread = std::this_thread::get_id();
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        seen_.threadName = name;
        ++seen_.inits;
        return 0;
    }
    int UnInit() override
    {
        seen_.uninitThread = std::this_thread::get_id();
        ++seen_.uninits;
        return 0;
    }
    int Run() override
    {
        {
            std::lock_guard<std::mutex> lock(seen_.mutex);
            seen_.passStarts.push_back(Clock::now());
        }
        ++seen_.passes;
        return RecordingTask::Run();
    }

private:
    Observation& seen_;
};

class EngineTest : public ::testing::Test {
protected:
    void TearDown() override { engine_.StopTasks(); }

    Framework::Engine engine_;
};

TEST_F(EngineTest, TaskLifecycleRunsOnItsOwnThread)
{
    Observation seen;
    auto* module = new Framework::Module("lifecycle_module");
    auto* task = new ObservedTask("lifecycle_task", seen);
    bool threw = false;
    task->run = [&threw](RecordingTask&) {
        if (!threw) {
            threw = true;
            throw std::runtime_error("first pass fails");  // the thread goes on
        }
        return 0;
    };
    module->RegisterTask(task, false);
    engine_.AddModule(module);
    EXPECT_TRUE(module->IsInitialized());
    EXPECT_EQ(Framework::Engine::Instance(), &engine_);
    EXPECT_EQ(engine_.FindTask("lifecycle_task"), task);
    EXPECT_EQ(seen.inits, 0) << "nothing runs before StartTasks";

    engine_.StartTasks();
    engine_.StartTasks();  // a started task gets no second thread
    EXPECT_TRUE(Eventually([&] { return seen.passes >= 5; }));
    engine_.StopTasks();

    EXPECT_EQ(seen.inits, 1);
    EXPECT_EQ(seen.uninits, 1);
    EXPECT_EQ(seen.initThread, seen.uninitThread);
    EXPECT_NE(seen.initThread, std::this_thread::get_id());
    EXPECT_EQ(seen.threadName, "lifecycle") << "the thread is named after its task, without \"_task\"";
    EXPECT_EQ(engine_.FindTask("lifecycle_task"), nullptr) << "stopped modules are destroyed";
}

TEST_F(EngineTest, StartNowTasksStartWhileTheEngineRuns)
{
    Observation now;
    Observation later;
    engine_.StartTasks();
    auto* module = new Framework::Module("late_module");
    module->RegisterTask(new ObservedTask("late_now", now), true);
    module->RegisterTask(new ObservedTask("late_later", later), false);
    engine_.AddModule(module);
    EXPECT_TRUE(Eventually([&] { return now.passes >= 1; }));
    EXPECT_EQ(later.inits, 0);
    engine_.StartTasks();
    EXPECT_TRUE(Eventually([&] { return later.passes >= 1; }));
    engine_.StopTasks();  // before the observations go out of scope
}

TEST_F(EngineTest, RunningTaskSurvivesThrowingHandlers)
{
    auto* module = new Framework::Module("throw_module");
    auto* task = new RecordingTask("throw_task");
    module->RegisterTask(task, false);
    engine_.AddModule(module);
    engine_.StartTasks();
    task->SendDirectMsg("throw_task", new FrameworkTest::ThrowingMessage());
    task->SendDirectMsg("throw_task", new DataMessage("after", "1"));
    ASSERT_TRUE(Eventually([&] { return !task->Data().empty(); }));
    EXPECT_EQ(task->Data(), std::vector<std::string>{"after=1"});
}

TEST_F(EngineTest, PerSenderOrderIsKeptUnderConcurrentSenders)
{
    constexpr int kSenders = 4;
    constexpr int kPerSender = 20000;
    auto* module = new Framework::Module("order_module");
    auto* receiver = new RecordingTask("order_receiver");
    module->RegisterTask(receiver, false);
    engine_.AddModule(module);
    engine_.StartTasks();

    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([receiver, s] {
            for (int i = 0; i < kPerSender; ++i) {
                receiver->SendDirectMsg("order_receiver", new FrameworkTest::SequenceMessage(s, i));
            }
        });
    }
    for (auto& t : senders) {
        t.join();
    }
    ASSERT_TRUE(Eventually([&] { return receiver->Sequences().size() == size_t(kSenders * kPerSender); }));
    std::vector<int> next(kSenders, 0);
    for (const auto& entry : receiver->Sequences()) {
        ASSERT_EQ(entry.second, next[entry.first]) << "sender " << entry.first;
        ++next[entry.first];
    }
}

TEST_F(EngineTest, StopIsPromptWhileTasksWait)
{
    Observation waiting;
    Observation delayed;
    Observation defaultRun;
    auto* module = new Framework::Module("prompt_module");
    auto* waiter = new ObservedTask("prompt_waiter", waiting);
    waiter->run = [](RecordingTask& self) { return self.eventWaiter.WaitAndHandleEvent(3600 * 1000, 128); };
    auto* sleeper = new ObservedTask("prompt_sleeper", delayed);
    sleeper->taskCondition.SetTaskCondition({3600 * 1000, 0});
    sleeper->conditionEnabled = true;
    module->RegisterTask(waiter, false);
    module->RegisterTask(sleeper, false);
    module->RegisterTask(new ObservedTask("prompt_default", defaultRun), false);  // 1000 ms waits
    engine_.AddModule(module);
    engine_.StartTasks();
    EXPECT_TRUE(Eventually([&] { return waiting.passes >= 1 && defaultRun.passes >= 1 && delayed.inits == 1; }));

    const auto before = Clock::now();
    engine_.StopTasks();
    // Far below the hour-long waits; the bound only tells "woken" from "timed out".
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(30));
    EXPECT_EQ(delayed.passes, 0) << "the first-pass delay was honoured until the stop";
    EXPECT_EQ(delayed.uninits, 1);
    EXPECT_EQ(waiting.uninits, 1);
}

// A pass that waits without a time-out sleeps until a message comes, handles
// it, and the next pass sleeps again; stopping ends the wait.
TEST_F(EngineTest, WaitForeverSleepsUntilAMessageAndEndsOnStop)
{
    Observation seen;
    auto* module = new Framework::Module("forever_module");
    auto* task = new ObservedTask("forever_task", seen);
    task->run = [](RecordingTask& self) {
        return self.eventWaiter.WaitAndHandleEvent(Framework::EventWaiter::kWaitForever, 128);
    };
    module->RegisterTask(task, false);
    engine_.AddModule(module);
    engine_.StartTasks();
    ASSERT_TRUE(Eventually([&] { return seen.passes >= 1; }));

    task->SendDirectMsg("forever_task", new DataMessage("wake", "1"));
    ASSERT_TRUE(Eventually([&] { return !task->Data().empty(); }));
    ASSERT_TRUE(Eventually([&] { return seen.passes >= 2; }));
    // A wait that returned without a message would have started pass after pass.
    EXPECT_EQ(seen.passes, 2);
    EXPECT_EQ(task->Data(), std::vector<std::string>{"wake=1"});

    engine_.StopTasks();  // a wait that cancel does not end hangs here (the test's time-out)
    EXPECT_EQ(seen.uninits, 1);
    EXPECT_EQ(seen.passes, 2);
}

// The framework's default pass waits without a time-out as well, so a task
// that uses it does not wake while nothing arrives. The pause only gives a
// wait with a time-out the chance to show; a busy machine can hide such a
// fault, never invent one.
TEST_F(EngineTest, DefaultPassSleepsWhileNothingArrives)
{
    Observation seen;
    auto* module = new Framework::Module("idle_module");
    auto* task = new ObservedTask("idle_task", seen);  // RecordingTask's Run is the framework's default pass
    module->RegisterTask(task, false);
    engine_.AddModule(module);
    engine_.StartTasks();
    ASSERT_TRUE(Eventually([&] { return seen.passes >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(seen.passes, 1) << "the default pass woke with nothing to do";
    task->SendDirectMsg("idle_task", new DataMessage("wake", "1"));
    ASSERT_TRUE(Eventually([&] { return !task->Data().empty() && seen.passes >= 2; }));
    engine_.StopTasks();
    EXPECT_EQ(seen.passes, 2);
}

// POCO's subsystem hooks leave a module alone: the engine's Init has
// registered its task once, and initialize must not register it again.
TEST_F(EngineTest, SubsystemHooksDoNothing)
{
    struct Calls {
        std::atomic<int> inits{0};
        std::atomic<int> uninits{0};
    } calls;
    class HookModule : public Framework::Module {
    public:
        explicit HookModule(Calls& calls) : Module("hook_module"), calls_(calls) {}
        int Init() override
        {
            ++calls_.inits;
            RegisterTask(new RecordingTask("hook_task"), false);
            return Module::Init();
        }
        int UnInit() override
        {
            ++calls_.uninits;
            return Module::UnInit();
        }

    private:
        Calls& calls_;
    };
    auto* module = new HookModule(calls);
    engine_.AddModule(module);
    module->initialize(engine_);
    module->uninitialize();
    EXPECT_EQ(calls.inits, 1);
    EXPECT_EQ(calls.uninits, 0);
    EXPECT_EQ(module->GetRegistrations().size(), 1u);
    EXPECT_TRUE(module->IsInitialized());
    engine_.StopTasks();
    EXPECT_EQ(calls.uninits, 1);
}

struct PacingCase {
    const char* label;
    bool enabled;
    int backlog;  // messages queued before the task starts; one is handled per pass
    int passes;
};

class PacingTest : public EngineTest, public ::testing::WithParamInterface<PacingCase> {};

// Passes of a task with nothing waiting start at least 5 ms apart when the
// condition is enabled; a pass that leaves messages waiting is followed at
// once by the next, so a backlog is not held back by the pacing.
TEST_P(PacingTest, ConditionSpacesIdlePassesOnlyWhenEnabled)
{
    const PacingCase& c = GetParam();
    Observation seen;
    auto* module = new Framework::Module("pacing_module");
    auto* task = new ObservedTask("pacing_task", seen);
    std::vector<bool> leftWaiting;  // touched by the task's thread until StopTasks joins it
    task->run = [&leftWaiting](RecordingTask& self) {
        self.eventWaiter.BulkConsumeMsg(1);
        leftWaiting.push_back(self.eventWaiter.Pending() != 0);
        return 0;
    };
    task->taskCondition.SetTaskCondition({0, 5});
    task->conditionEnabled = c.enabled;
    for (int i = 0; i < c.backlog; ++i) {
        ASSERT_EQ(task->EnqueueMsg(std::make_shared<DataMessage>("n", std::to_string(i))), 0);
    }
    module->RegisterTask(task, false);
    engine_.AddModule(module);
    engine_.StartTasks();
    EXPECT_TRUE(Eventually([&] { return seen.passes >= c.passes; }));
    engine_.StopTasks();

    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_EQ(leftWaiting.size(), seen.passStarts.size());
    int shortIdleGaps = 0;
    int shortBusyGaps = 0;
    for (size_t i = 1; i < seen.passStarts.size(); ++i) {
        const bool isShort = seen.passStarts[i] - seen.passStarts[i - 1] < std::chrono::milliseconds(5);
        (leftWaiting[i - 1] ? shortBusyGaps : shortIdleGaps) += isShort ? 1 : 0;
    }
    if (c.enabled) {
        EXPECT_EQ(shortIdleGaps, 0) << "idle passes started less than 5 ms apart";
    } else {
        EXPECT_GT(shortIdleGaps, 0) << "unpaced passes were spaced as if paced";
    }
    if (c.backlog > 1) {
        EXPECT_GT(shortBusyGaps, 0) << "passes were held back while messages waited";
    }
}

INSTANTIATE_TEST_SUITE_P(Condition, PacingTest,
                         ::testing::Values(PacingCase{"Enabled", true, 0, 20}, PacingCase{"Disabled", false, 0, 200},
                                           PacingCase{"EnabledWithBacklog", true, 40, 60}),
                         [](const auto& testCase) { return std::string(testCase.param.label); });

std::string PluginPath(const std::string& mode)
{
    return std::string(FRAMEWORK_TEST_PLUGIN_DIR) + "/libframework_test_plugin_" + mode + ".so";
}

bool StillLoaded(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

TEST_F(EngineTest, LoadedModuleRunsAndUnloadsOnStop)
{
    auto* probeModule = new Framework::Module("probe_module");
    auto* probe = new RecordingTask("plugin_probe");
    probeModule->RegisterTask(probe, false);
    engine_.AddModule(probeModule);

    std::string error;
    ASSERT_TRUE(engine_.LoadModule(PluginPath("ok"), error)) << error;
    ASSERT_NE(engine_.FindTask("plugin_task"), nullptr);
    engine_.StartTasks();
    probe->SendDirectMsg("plugin_task", new DataMessage("ping", "42"));
    ASSERT_TRUE(Eventually([&] { return !probe->Data().empty(); }));
    EXPECT_EQ(probe->Data(), std::vector<std::string>{"pong=42"});

    engine_.StopTasks();
    EXPECT_EQ(engine_.FindTask("plugin_task"), nullptr);
    EXPECT_FALSE(StillLoaded(PluginPath("ok")));
}

// A task of a module whose Init then fails has sent a message to a task of
// another module. The failed module is gone, but the message's code must
// stay mapped until the message has been handled; then the library goes.
TEST_F(EngineTest, FailedModuleStaysLoadedUntilItsMessageIsHandled)
{
    engine_.StartTasks();  // the plug-in's task starts at once and sends
    auto* probeModule = new Framework::Module("probe_module");
    auto* probe = new RecordingTask("plugin_probe");
    probeModule->RegisterTask(probe, false);
    engine_.AddModule(probeModule);  // after StartTasks: no thread, the test dispatches

    const std::string path = PluginPath("init_fails_after_send");
    std::string error;
    ASSERT_FALSE(engine_.LoadModule(path, error));
    EXPECT_NE(error.find("Init returned -1"), std::string::npos) << error;
    EXPECT_EQ(engine_.FindTask("plugin_sender_task"), nullptr);
    ASSERT_EQ(probe->eventWaiter.Pending(), 1u);
    EXPECT_TRUE(StillLoaded(path)) << "unloaded while its message waits";

    EXPECT_EQ(probe->eventWaiter.BulkConsumeMsg(10), 1);
    EXPECT_EQ(probe->Data(), std::vector<std::string>{"farewell=sent before Init failed"});
    EXPECT_FALSE(StillLoaded(path)) << "still loaded after its last message is gone";
}

struct LoadFailureCase {
    const char* label;
    std::string path;
    const char* reason;  // a part of the error text
};

class LoadFailureTest : public EngineTest, public ::testing::WithParamInterface<LoadFailureCase> {};

TEST_P(LoadFailureTest, NothingStaysLoaded)
{
    const LoadFailureCase& c = GetParam();
    engine_.StartTasks();  // so that a task registered to start at once really starts
    std::string error;
    EXPECT_FALSE(engine_.LoadModule(c.path, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(engine_.FindTask("plugin_task"), nullptr);
    EXPECT_FALSE(StillLoaded(c.path));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LoadFailureTest,
    ::testing::Values(LoadFailureCase{"MissingLibrary", PluginPath("absent"), "cannot load"},
                      LoadFailureCase{"MissingSymbol", PluginPath("no_factory"), "no CreateModule"},
                      LoadFailureCase{"CreateThrows", PluginPath("create_throws"), "plugin refuses to be created"},
                      LoadFailureCase{"CreateReturnsNull", PluginPath("create_null"), "returned no module"},
                      LoadFailureCase{"InitFails", PluginPath("init_fails"), "Init returned -1"}),
    [](const auto& testCase) { return std::string(testCase.param.label); });

}  // namespace
