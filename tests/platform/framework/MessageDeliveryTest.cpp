// Delivery, ownership and dispatch, driven from the test thread: the tasks
// are registered with the bus through a module but no engine thread runs, so
// each dispatch happens exactly when the test asks for it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/DataMessage.h"
#include "framework/EventWaiter.h"
#include "framework/MessageBus.h"
#include "framework/Module.h"
#include "support/FrameworkTestTasks.h"
#include "support/LogCapture.h"

using Framework::DataMessage;
using FrameworkTest::CountedMessage;
using FrameworkTest::RecordingTask;

namespace {

class DeliveryTest : public ::testing::Test {
protected:
    RecordingTask* AddTask(const std::string& name, unsigned queueLimit = 1024)
    {
        auto* task = new RecordingTask(name, queueLimit);
        module_->RegisterTask(task, false);
        return task;
    }

    // The target of a ConsumerCase: null (0), unregistered (1), or a task
    // registered through a module of its own and destroyed with it (2), of
    // which only the address is left.
    static Framework::Task* Target(int target, Framework::Task& unregistered, const std::string& stem)
    {
        if (target == 1) {
            return &unregistered;
        }
        if (target == 2) {
            auto other = std::make_unique<Framework::Module>(stem + "_other_module");
            auto* gone = new RecordingTask(stem + "_gone");
            other->RegisterTask(gone, false);
            return gone;
        }  // other destroyed here, and gone with it
        return nullptr;
    }

    std::unique_ptr<Framework::Module> module_ = std::make_unique<Framework::Module>("delivery_test_module");
    std::atomic<int> handled_{0};
    std::atomic<int> destroyed_{0};
};

struct FanOutCase {
    int receivers;
};

class FanOutTest : public DeliveryTest, public ::testing::WithParamInterface<FanOutCase> {};

TEST_P(FanOutTest, EachReceiverHandlesOnceAndTheLastDestroys)
{
    const int receivers = GetParam().receivers;
    RecordingTask* sender = AddTask("fan_sender");
    std::vector<RecordingTask*> tasks;
    for (int i = 0; i < receivers; ++i) {
        tasks.push_back(AddTask("fan_receiver_" + std::to_string(i)));
        sender->AddConsumer(7, "", tasks.back());
        sender->AddConsumer(7, "", tasks.back());  // a second add changes nothing
    }
    sender->AddConsumer(7, "other", sender);  // another key is another list

    EXPECT_EQ(sender->SendMsg(7, "", new CountedMessage(handled_, destroyed_)), receivers);
    EXPECT_EQ(destroyed_, receivers == 0 ? 1 : 0) << "a message reaching nobody dies at once";

    for (int i = 0; i < receivers; ++i) {
        EXPECT_EQ(destroyed_, 0) << "destroyed before receiver " << i << " handled it";
        EXPECT_EQ(tasks[i]->eventWaiter.BulkConsumeMsg(10), 1);
        EXPECT_EQ(tasks[i]->eventWaiter.BulkConsumeMsg(10), 0) << "handled twice";
    }
    EXPECT_EQ(handled_, receivers);
    EXPECT_EQ(destroyed_, 1);
    EXPECT_EQ(sender->eventWaiter.Pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Receivers, FanOutTest, ::testing::Values(FanOutCase{0}, FanOutCase{1}, FanOutCase{4}));

TEST_F(DeliveryTest, DelConsumerAndModuleDestructionWithdrawConsumers)
{
    RecordingTask* sender = AddTask("withdraw_sender");
    RecordingTask* receiver = AddTask("withdraw_receiver");
    sender->AddConsumer(1, "", receiver);
    sender->DelConsumer(1, "", receiver);
    sender->DelConsumer(1, "", receiver);  // absent: no change
    EXPECT_EQ(sender->SendMsg(1, "", new CountedMessage(handled_, destroyed_)), 0);

    auto other = std::make_unique<Framework::Module>("withdraw_other_module");
    auto* gone = new RecordingTask("withdraw_gone");
    other->RegisterTask(gone, false);
    sender->AddConsumer(1, "", gone);
    other.reset();  // deletes the task and withdraws it everywhere
    EXPECT_EQ(sender->SendMsg(1, "", new CountedMessage(handled_, destroyed_)), 0);
    EXPECT_EQ(sender->SendDirectMsg("withdraw_gone", new CountedMessage(handled_, destroyed_)), 0);
    EXPECT_EQ(Framework::MessageBus::Instance().FindTask("withdraw_gone"), nullptr);
    EXPECT_EQ(destroyed_, 3);
    EXPECT_EQ(handled_, 0);
}

// AddConsumer takes registered tasks only. A stale pointer (the task has been
// destroyed) is refused without being dereferenced, and a later SendMsg
// reaches nobody: AddressSanitizer would report a use after free otherwise.
struct ConsumerCase {
    const char* label;
    int target;  // 0 null, 1 never registered, 2 registered and destroyed since
};

class ConsumerRefusalTest : public DeliveryTest, public ::testing::WithParamInterface<ConsumerCase> {};

TEST_P(ConsumerRefusalTest, AddConsumerRefusesATaskThatIsNotRegistered)
{
    RecordingTask* sender = AddTask("refusal_sender");
    RecordingTask unregistered("refusal_unregistered");
    Framework::Task* target = Target(GetParam().target, unregistered, "refusal");

    TestSupport::LogCapture log("framework", Poco::Message::PRIO_WARNING);
    EXPECT_NE(sender->AddConsumer(3, "", target), 0);
    EXPECT_EQ(log.Count("is not a registered task"), 1);
    EXPECT_EQ(sender->SendMsg(3, "", new CountedMessage(handled_, destroyed_)), 0);
    EXPECT_EQ(destroyed_, 1) << "a message reaching nobody dies at once";
    EXPECT_EQ(unregistered.eventWaiter.Pending(), 0u);

    // A registered task is still taken, and the refusal left no trace.
    EXPECT_EQ(sender->AddConsumer(3, "", sender), 0);
    EXPECT_EQ(sender->SendMsg(3, "", new CountedMessage(handled_, destroyed_)), 1);
    EXPECT_EQ(sender->eventWaiter.BulkConsumeMsg(10), 1);
    EXPECT_EQ(log.Count("is not a registered task"), 1);
}

INSTANTIATE_TEST_SUITE_P(Targets, ConsumerRefusalTest,
                         ::testing::Values(ConsumerCase{"Null", 0}, ConsumerCase{"NeverRegistered", 1},
                                           ConsumerCase{"Destroyed", 2}),
                         [](const auto& testCase) { return std::string(testCase.param.label); });

struct TargetCase {
    const char* label;
    int route;         // SendDirectMsg by C string (0) or std::string (1), SendAgileMsg (2), a batch (3)
    int target;        // 0 the registered receiver, 1 an unregistered task, 2 a stale address
    const char* name;  // for direct sends
    int expected;
};

class TargetTest : public DeliveryTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(TargetTest, DeliversOnlyToRegisteredTasks)
{
    const TargetCase& c = GetParam();
    RecordingTask* sender = AddTask("target_sender");
    RecordingTask* receiver = AddTask("target_receiver");
    RecordingTask unregistered("target_unregistered");
    // Never dereferenced by a sound framework; a dereference would crash.
    auto* stale = reinterpret_cast<Framework::Task*>(static_cast<uintptr_t>(0x10));
    Framework::Task* targets[] = {receiver, &unregistered, stale};

    // A batch holds three messages and reaches its target whole or not at all.
    const int sent = c.route == 3 ? 3 : 1;
    std::vector<Framework::Message*> batch;
    for (int i = 0; i < sent; ++i) {
        batch.push_back(new CountedMessage(handled_, destroyed_));
    }
    Framework::Message* message = batch.front();
    const int queued = c.route == 0   ? sender->SendDirectMsg(c.name, message)
                       : c.route == 1 ? sender->SendDirectMsg(std::string(c.name), message)
                       : c.route == 2 ? sender->SendAgileMsg(targets[c.target], message)
                                      : sender->SendAgileMsgs(targets[c.target], batch);
    EXPECT_EQ(queued, c.expected * sent);
    EXPECT_EQ(destroyed_, (1 - c.expected) * sent);
    EXPECT_EQ(receiver->eventWaiter.BulkConsumeMsg(10), c.expected * sent);
    EXPECT_EQ(unregistered.eventWaiter.Pending(), 0u);
    EXPECT_EQ(destroyed_, sent);
}

INSTANTIATE_TEST_SUITE_P(Targets, TargetTest,
                         ::testing::Values(TargetCase{"DirectByName", 0, 0, "target_receiver", 1},
                                           TargetCase{"DirectByStringName", 1, 0, "target_receiver", 1},
                                           TargetCase{"DirectUnknownName", 0, 0, "nobody", 0},
                                           TargetCase{"DirectUnknownStringName", 1, 0, "nobody", 0},
                                           TargetCase{"DirectNullName", 0, 0, nullptr, 0},
                                           TargetCase{"DirectUnregisteredName", 0, 0, "target_unregistered", 0},
                                           TargetCase{"AgileRegistered", 2, 0, nullptr, 1},
                                           TargetCase{"AgileUnregistered", 2, 1, nullptr, 0},
                                           TargetCase{"AgileStalePointer", 2, 2, nullptr, 0},
                                           TargetCase{"BatchRegistered", 3, 0, nullptr, 1},
                                           TargetCase{"BatchUnregistered", 3, 1, nullptr, 0},
                                           TargetCase{"BatchStalePointer", 3, 2, nullptr, 0}),
                         [](const auto& testCase) { return std::string(testCase.param.label); });

// A batch is queued in one step: a receiver waiting for it wakes once and
// finds all of it, in the order sent, behind what was queued before.
TEST_F(DeliveryTest, BatchWakesTheWaitingReceiverOnceWithAllOfItInOrder)
{
    RecordingTask* sender = AddTask("batch_sender");
    RecordingTask* receiver = AddTask("batch_receiver");
    constexpr int kBatch = 50;
    std::atomic<int> firstWake{-1};
    std::thread waiter([&] { firstWake = receiver->eventWaiter.WaitAndHandleEvent(-1, 1000); });
    // Let the waiter reach its wait; were it late, it would find the whole
    // batch waiting, which the check below accepts too.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<Framework::Message*> batch;
    for (int i = 0; i < kBatch; ++i) {
        batch.push_back(new FrameworkTest::SequenceMessage(1, i));
    }
    EXPECT_EQ(sender->SendAgileMsgs(receiver, batch), kBatch);
    EXPECT_TRUE(batch.empty());
    waiter.join();
    EXPECT_EQ(firstWake, kBatch) << "the receiver woke before the batch was queued whole";
    const auto sequences = receiver->Sequences();
    ASSERT_EQ(sequences.size(), static_cast<std::size_t>(kBatch));
    for (int i = 0; i < kBatch; ++i) {
        EXPECT_EQ(sequences[static_cast<std::size_t>(i)], std::make_pair(1, i));
    }
}

TEST_F(DeliveryTest, InterceptConsumesAndDataMessageReachesHandleMsg)
{
    RecordingTask* receiver = AddTask("intercept_receiver");
    receiver->intercept = [](Framework::Message* m) {
        auto* data = dynamic_cast<DataMessage*>(m);
        return data != nullptr && data->type == "swallow";
    };
    receiver->SendDirectMsg("intercept_receiver", new DataMessage("swallow", "x"));
    receiver->SendDirectMsg("intercept_receiver", new DataMessage("report", "{\"a\":1}"));
    receiver->SendDirectMsg("intercept_receiver", new CountedMessage(handled_, destroyed_));
    EXPECT_EQ(receiver->eventWaiter.WaitAndHandleEvent(0, 10), 3);
    EXPECT_EQ(receiver->Data(), std::vector<std::string>{"report={\"a\":1}"});
    EXPECT_EQ(handled_, 1);
    EXPECT_EQ(destroyed_, 1);
}

TEST_F(DeliveryTest, WaitForeverReturnsAtOnceWhenMessagesWait)
{
    RecordingTask* receiver = AddTask("forever_receiver");
    receiver->SendDirectMsg("forever_receiver", new CountedMessage(handled_, destroyed_));
    receiver->SendDirectMsg("forever_receiver", new CountedMessage(handled_, destroyed_));
    EXPECT_EQ(receiver->eventWaiter.WaitAndHandleEvent(Framework::EventWaiter::kWaitForever, 1), 1);
    // The rest of the batch swapped out before is there without waiting.
    EXPECT_EQ(receiver->eventWaiter.WaitAndHandleEvent(Framework::EventWaiter::kWaitForever, 10), 1);
    EXPECT_EQ(handled_, 2);
}

TEST_F(DeliveryTest, HandlerExceptionIsContainedAndDispatchGoesOn)
{
    RecordingTask* receiver = AddTask("throwing_receiver");
    receiver->SendDirectMsg("throwing_receiver", new FrameworkTest::ThrowingMessage());
    receiver->SendDirectMsg("throwing_receiver", new CountedMessage(handled_, destroyed_));
    EXPECT_EQ(receiver->eventWaiter.BulkConsumeMsg(10), 2);
    EXPECT_EQ(handled_, 1);
}

TEST_F(DeliveryTest, CountLimitsABatchAndBackedUpQueueAsksForBulkDrain)
{
    RecordingTask* receiver = AddTask("limit_receiver", 3);
    for (int i = 0; i < 6; ++i) {
        receiver->SendDirectMsg("limit_receiver", new CountedMessage(handled_, destroyed_));
    }
    EXPECT_EQ(receiver->eventWaiter.Pending(), 6u);
    EXPECT_EQ(receiver->eventWaiter.WaitAndHandleEvent(0, 2), -1) << "4 still wait, above the limit of 3";
    EXPECT_EQ(handled_, 2);
    EXPECT_EQ(receiver->eventWaiter.BulkConsumeMsg(1), 1) << "3 wait: not above the limit";
    EXPECT_EQ(receiver->eventWaiter.BulkConsumeMsg(10), 3);
    EXPECT_EQ(handled_, 6);
    EXPECT_EQ(destroyed_, 6);
    EXPECT_EQ(receiver->eventWaiter.Pending(), 0u);
}

TEST_F(DeliveryTest, CancelledQueueRefusesAndWaitsReturnAtOnce)
{
    RecordingTask* receiver = AddTask("cancel_receiver");
    receiver->SendDirectMsg("cancel_receiver", new CountedMessage(handled_, destroyed_));
    receiver->cancel();
    EXPECT_TRUE(receiver->IsCancelled());
    EXPECT_EQ(receiver->SendDirectMsg("cancel_receiver", new CountedMessage(handled_, destroyed_)), 0);
    EXPECT_EQ(destroyed_, 1) << "the refused message dies at once";
    // An hour-long wait must come back at once; the test's own time-out
    // catches a wait that does not.
    EXPECT_EQ(receiver->eventWaiter.WaitAndHandleEvent(3600 * 1000, 10), 0);
    EXPECT_EQ(receiver->eventWaiter.WaitAndHandleEvent(Framework::EventWaiter::kWaitForever, 10), 0);
    EXPECT_FALSE(receiver->eventWaiter.SleepFor(3600 * 1000));
    EXPECT_EQ(handled_, 0);
    receiver->eventWaiter.Discard();
    EXPECT_EQ(destroyed_, 2);
}

TEST_F(DeliveryTest, RegistrationOrderFlagsAndLookup)
{
    RecordingTask* first = AddTask("order_first");
    auto* second = new RecordingTask("order_second");
    module_->RegisterTask(second, true);  // no engine: nothing starts
    EXPECT_EQ(module_->RegisterTask(nullptr, false), -1);

    const auto& regs = module_->GetRegistrations();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[0].task, first);
    EXPECT_FALSE(regs[0].startNow);
    EXPECT_EQ(regs[1].task, second);
    EXPECT_TRUE(regs[1].startNow);
    EXPECT_EQ(second->inits, 0);

    auto& bus = Framework::MessageBus::Instance();
    EXPECT_EQ(bus.FindTask("order_first"), first);
    EXPECT_EQ(bus.FindTask("order_second"), second);
    EXPECT_EQ(bus.FindTask("order_third"), nullptr);

    // A second task of the same name does not take the name over.
    auto* duplicate = AddTask("order_first");
    EXPECT_EQ(bus.FindTask("order_first"), first);
    EXPECT_TRUE(bus.IsRegistered(duplicate));
    EXPECT_STREQ(module_->name(), "delivery_test_module");
}

// A task's name is copied only while the task is registered; otherwise the
// pointer is not dereferenced (AddressSanitizer would report the read of a
// destroyed task) and the string is left as it was.
class NameCopyTest : public DeliveryTest, public ::testing::WithParamInterface<ConsumerCase> {};

TEST_P(NameCopyTest, CopiesTheNameOfRegisteredTasksOnly)
{
    RecordingTask* registered = AddTask("name_copy_registered");
    RecordingTask unregistered("name_copy_unregistered");
    Framework::Task* target = Target(GetParam().target, unregistered, "name_copy");

    auto& bus = Framework::MessageBus::Instance();
    std::string name = "untouched";
    EXPECT_FALSE(bus.CopyNameIfRegistered(target, name));
    EXPECT_EQ(name, "untouched");
    EXPECT_TRUE(bus.CopyNameIfRegistered(registered, name));
    EXPECT_EQ(name, "name_copy_registered");
}

INSTANTIATE_TEST_SUITE_P(Targets, NameCopyTest,
                         ::testing::Values(ConsumerCase{"Null", 0}, ConsumerCase{"NeverRegistered", 1},
                                           ConsumerCase{"Destroyed", 2}),
                         [](const auto& testCase) { return std::string(testCase.param.label); });

// Copies race the task's destruction on another thread: each copy either
// sees the task registered, with its whole name, or not at all. Under
// ThreadSanitizer and AddressSanitizer a copy made outside the bus's lock
// would be reported.
TEST_F(DeliveryTest, NameCopiesRaceNothingWithTheTasksDestruction)
{
    for (int round = 0; round < 50; ++round) {
        auto other = std::make_unique<Framework::Module>("name_race_module");
        auto* task = new RecordingTask("name_race_task_with_a_name_longer_than_short_string_buffers");
        other->RegisterTask(task, false);
        std::atomic<bool> started{false};
        std::thread copier([&] {
            auto& bus = Framework::MessageBus::Instance();
            std::string name;
            started = true;
            while (bus.CopyNameIfRegistered(task, name)) {
                EXPECT_EQ(name, "name_race_task_with_a_name_longer_than_short_string_buffers");
            }
        });
        while (!started.load()) {
            std::this_thread::yield();
        }
        other.reset();  // unregisters and destroys the task
        copier.join();
    }
}

}  // namespace
