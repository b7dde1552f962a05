#pragma once

// Small tasks and messages shared by the framework's tests.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/DataMessage.h"
#include "framework/Message.h"
#include "framework/Task.h"
#include "support/Eventually.h"

namespace FrameworkTest {

// Counts how often it was handled and whether it has been destroyed.
class CountedMessage : public Framework::Message {
public:
    CountedMessage(std::atomic<int>& handled, std::atomic<int>& destroyed) : handled_(handled), destroyed_(destroyed) {}
    ~CountedMessage() override { ++destroyed_; }
    int MessageHandle(void* receiver) override
    {
        EXPECT_NE(receiver, nullptr);
        ++handled_;
        return 0;
    }

private:
    std::atomic<int>& handled_;
    std::atomic<int>& destroyed_;
};

// Carries a sender number and a sequence number; the receiver records them.
class SequenceMessage : public Framework::Message {
public:
    SequenceMessage(int senderId, int sequence) : sender(senderId), seq(sequence) {}
    int MessageHandle(void* receiver) override;
    const int sender;
    const int seq;
};

// Throws from its handler.
class ThrowingMessage : public Framework::Message {
public:
    int MessageHandle(void*) override { throw std::runtime_error("handler failure"); }
};

// A task that records what reaches it; its Run is whatever the test sets
// (default: the framework's own wait-and-dispatch pass).
class RecordingTask : public Framework::Task {
public:
    explicit RecordingTask(const std::string& name, unsigned queueLimit = 1024)
        : Task(name, "test_feature", Framework::TaskCondition::TASK_TYPE_COLLECTOR, queueLimit)
    {
    }

    int Init() override
    {
        ++inits;
        initThread = std::this_thread::get_id();
        return 0;
    }
    int UnInit() override
    {
        ++uninits;
        uninitThread = std::this_thread::get_id();
        return 0;
    }
    int Run() override
    {
        ++passes;
        return run ? run(*this) : Task::Run();
    }
    int InterceptMsg(Framework::Message* message) override { return intercept && intercept(message) ? 1 : 0; }
    int HandleMsg(Framework::Message* message) override
    {
        auto* data = dynamic_cast<Framework::DataMessage*>(message);
        std::lock_guard<std::mutex> lock(mutex);
        data_.push_back(data ? data->type + "=" + data->payload : std::string("?"));
        return 0;
    }
    void RecordSequence(int sender, int seq)
    {
        std::lock_guard<std::mutex> lock(mutex);
        sequences_.emplace_back(sender, seq);
    }
    std::vector<std::string> Data()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return data_;
    }
    std::vector<std::pair<int, int>> Sequences()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sequences_;
    }

    // Set before the task's thread starts.
    std::function<int(RecordingTask&)> run;
    std::function<bool(Framework::Message*)> intercept;

    std::atomic<int> inits{0};
    std::atomic<int> uninits{0};
    std::atomic<int> passes{0};
    std::thread::id initThread;
    std::thread::id uninitThread;
    std::mutex mutex;

private:
    std::vector<std::string> data_;
    std::vector<std::pair<int, int>> sequences_;
};

inline int SequenceMessage::MessageHandle(void* receiver)
{
    static_cast<RecordingTask*>(static_cast<Framework::Task*>(receiver))->RecordSequence(sender, seq);
    return 0;
}

using TestSupport::Eventually;

}  // namespace FrameworkTest
