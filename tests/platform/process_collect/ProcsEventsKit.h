#pragma once

// Shared pieces of the process-event tests: a task that records what reaches
// it, a module that registers given tasks, children that stay until released,
// and a fixture that runs "procs_real_task" in a framework engine.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AbstractMessageReceiver.h"
#include "framework/Engine.h"
#include "framework/Message.h"
#include "framework/Module.h"
#include "framework/Task.h"
#include "process_collect/ProcessCollectModule.h"
#include "process_collect/ProcsMessage.h"
#include "process_collect/ProcsRealTask.h"
#include "process_collect/ProcsRegistMessage.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

namespace ProcsEventsKit {

using Engine::ProcsMessage;
using Info = std::shared_ptr<ProcsMessage::procInfo>;

using TestSupport::Eventually;

inline std::string RealPath(const char* path)
{
    char resolved[PATH_MAX];
    return realpath(path, resolved) != nullptr ? resolved : "";
}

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
    // Every event so far, in arrival order.
    std::vector<Event> Events() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // The events of one pid, in arrival order.
    std::vector<Event> EventsOf(int pid) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Event> out;
        for (const Event& event : events_) {
            if (event.pid == pid) {
                out.push_back(event);
            }
        }
        return out;
    }

    // The events of one process, told by its pid and start time: from its
    // first creation record on, up to the first creation record of another
    // process that took the pid after it (a host that forks hard reuses pids
    // within seconds; one that vanished before it was read has no start
    // time).
    std::vector<Event> EventsOfProcess(int pid, uint64_t startTime) const
    {
        std::vector<Event> out;
        for (const Event& event : EventsOf(pid)) {
            const bool creation = event.kind != Engine::kProcsEventExit && event.info;
            if (creation && event.info->auxValue != startTime) {
                if (!out.empty()) break;
                continue;
            }
            if (!out.empty() || creation) out.push_back(event);
        }
        return out;
    }
    int CountOfProcess(int pid, uint64_t startTime, unsigned int kind) const
    {
        int count = 0;
        for (const Event& event : EventsOfProcess(pid, startTime)) count += event.kind == kind ? 1 : 0;
        return count;
    }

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
    //
    // The pipe is close-on-exec and a child that does not execute closes
    // every other descriptor: a child must not hold the release end of
    // another child's pipe, or that one never sees its end of input.
    explicit Child(bool exec)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[0], 0);
            if (exec) {
                execl("/bin/sh", "sh", "-c", "read line", static_cast<char*>(nullptr));
                _exit(127);
            }
            close_range(3, ~0u, 0);
            char byte;
            while (read(0, &byte, 1) < 0) {
            }
            _exit(0);
        }
        close(fds[0]);
        release_ = fds[1];
    }
    // Runs program with arguments, its standard input a pipe that Send
    // writes to and Reap closes.
    explicit Child(const std::vector<std::string>& argv)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[0], 0);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[0]);
        release_ = fds[1];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Reap(); }

    int Pid() const { return pid_; }
    bool Send(const std::string& text) const
    {
        return release_ >= 0 && write(release_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Closes its input and waits for it.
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

// A process of its own, announced and then ended: once the recorder has its
// kind 3, every event the stand-in delivered before it has reached the
// recorder, whatever the source (a /proc scan sees it because it stays until
// it has been announced).
inline bool FlushedThrough(const EventRecorder& recorder)
{
    Child marker(false);
    const int pid = marker.Pid();
    if (pid <= 0 || !Eventually([&] { return recorder.Count(pid, 1) + recorder.Count(pid, 2) > 0; })) {
        return false;
    }
    marker.Reap();
    return Eventually([&] { return recorder.Count(pid, Engine::kProcsEventExit) > 0; });
}

struct StartOptions {
    bool forceProcScan = false;
    int receiveBufferBytes = 0;  // > 0: SetReceiveBufferBytes before the start
};

class ProcsEventsFixture : public ::testing::Test {
protected:
    void Start(const StartOptions& options)
    {
        if (options.forceProcScan) {
            engine_.AddModule(new TestModule({new Engine::ProcsRealTask(true)}));
        } else {
            engine_.AddModule(CreateModule());
        }
        real_ = dynamic_cast<Engine::ProcsRealTask*>(engine_.FindTask("procs_real_task"));
        ASSERT_NE(real_, nullptr);
        if (options.receiveBufferBytes > 0) {
            real_->SetReceiveBufferBytes(options.receiveBufferBytes);
        }
        recorder_ = new EventRecorder("pc_test_recorder");
        sentinel_ = new EventRecorder("pc_test_sentinel");
        engine_.AddModule(new TestModule({recorder_, sentinel_}));
        engine_.StartTasks();
        ASSERT_TRUE(Eventually([this] { return real_->IsListening(); }));
        SetRegistered(recorder_, true);
        SetRegistered(sentinel_, true);
    }
    void Start(bool forceProcScan)
    {
        StartOptions options;
        options.forceProcScan = forceProcScan;
        Start(options);
    }

    void SetRegistered(EventRecorder* task, bool on)
    {
        for (unsigned int kind : {1u, 2u, 3u, 4u}) {
            Framework::Message* message =
                on ? static_cast<Framework::Message*>(new Engine::ProcsRegistMessage(kind, task))
                   : new Engine::ProcsUnRegistMessage(kind, task);
            ASSERT_EQ(task->SendDirectMsg("procs_real_task", message), 1);
        }
        ASSERT_TRUE(Eventually([&] {
            return real_->IsRegistered(1, task) == on && real_->IsRegistered(2, task) == on &&
                   real_->IsRegistered(3, task) == on && real_->IsRegistered(4, task) == on;
        }));
    }

    // The process collection's log lines from now on, recorded until the
    // fixture goes: the capture outlives the tasks (TearDown stops them
    // first), so no line the reader thread logs at the end can reach a
    // capture being torn down.
    TestSupport::LogCapture& CaptureLog()
    {
        log_ = std::make_unique<TestSupport::LogCapture>("process_collect", Poco::Message::PRIO_INFORMATION);
        return *log_;
    }

    void TearDown() override { engine_.StopTasks(); }

    std::unique_ptr<TestSupport::LogCapture> log_;
    Framework::Engine engine_;
    Engine::ProcsRealTask* real_ = nullptr;
    EventRecorder* recorder_ = nullptr;
    EventRecorder* sentinel_ = nullptr;
};

}  // namespace ProcsEventsKit
