// Message throughput of the task framework: one producer thread feeding one
// consumer task's queue, and one producer fanning out to four consumers. One
// iteration sends a burst of messages and waits until all are handled, so the
// figures include the consumers' side, not only the senders' intake.

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "framework/Engine.h"
#include "framework/Message.h"
#include "framework/Module.h"
#include "framework/Task.h"

namespace {

std::atomic<long> g_handled{0};

class CountMessage : public Framework::Message {
public:
    int MessageHandle(void*) override
    {
        g_handled.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
};

// Dispatches in batches of 128, as the module's tasks do.
class ConsumerTask : public Framework::Task {
public:
    explicit ConsumerTask(const std::string& name)
        : Task(name, "bench_feature", Framework::TaskCondition::TASK_TYPE_COLLECTOR, 1u << 30)
    {
    }
};

class ProducerTask : public Framework::Task {
public:
    ProducerTask() : Task("bench_producer", "bench_feature", Framework::TaskCondition::TASK_TYPE_WORKER, 1024) {}
};

void WaitFor(long expected)
{
    while (g_handled.load(std::memory_order_relaxed) < expected) {
        std::this_thread::yield();
    }
}

enum class Route { Direct, Agile };

constexpr int kBurst = 10000;

void BM_OneQueue(benchmark::State& state)
{
    const Route route = static_cast<Route>(state.range(0));
    Framework::Engine engine;
    auto* module = new Framework::Module("bench_module");
    auto* consumer = new ConsumerTask("bench_consumer");
    auto* producer = new ProducerTask();  // its thread idles; the benchmark thread sends in its name
    module->RegisterTask(consumer, false);
    module->RegisterTask(producer, false);
    engine.AddModule(module);
    engine.StartTasks();

    g_handled.store(0);
    long sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            if (route == Route::Direct) {
                producer->SendDirectMsg("bench_consumer", new CountMessage());
            } else {
                producer->SendAgileMsg(consumer, new CountMessage());
            }
        }
        sent += kBurst;
        WaitFor(sent);
    }
    state.SetItemsProcessed(sent);
    state.counters["msgs/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
    engine.StopTasks();
}
BENCHMARK(BM_OneQueue)->Arg(int(Route::Direct))->Arg(int(Route::Agile))->UseRealTime()->MinTime(1.0);

void BM_FanOut4(benchmark::State& state)
{
    constexpr int kConsumers = 4;
    Framework::Engine engine;
    auto* module = new Framework::Module("bench_module");
    auto* producer = new ProducerTask();
    module->RegisterTask(producer, false);
    for (int i = 0; i < kConsumers; ++i) {
        auto* consumer = new ConsumerTask("bench_consumer_" + std::to_string(i));
        module->RegisterTask(consumer, false);
        producer->AddConsumer(1, "", consumer);
    }
    engine.AddModule(module);
    engine.StartTasks();

    g_handled.store(0);
    long sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            producer->SendMsg(1, "", new CountMessage());
        }
        sent += kBurst;
        WaitFor(sent * kConsumers);
    }
    state.SetItemsProcessed(sent);
    state.counters["msgs/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
    state.counters["deliveries/s"] = benchmark::Counter(double(sent * kConsumers), benchmark::Counter::kIsRate);
    engine.StopTasks();
}
BENCHMARK(BM_FanOut4)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
