#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace Engine {

class ContainerRuntime;

// Tests one engine off the collection task's thread, so that an engine that
// accepts and never answers costs the task nothing: Request asks for a test
// (ContainerRuntime::Check) and returns at once; a thread of its own
// ("engine_probe", started with the first request) runs it, and the outcome
// is kept in the runtime's state, which the task reads through Status.
// Requests made while a test runs fold into one more test after it. When a
// test finds the engine answering that did not before, cameUp is called on
// the prober's thread; it must only queue.
//
// Stop ends the thread after the test in progress (at most the client's
// deadline); no test runs and no cameUp is called once it returned. Safe to
// call more than once; the destructor calls it.
class RuntimeProber {
public:
    using CameUp = std::function<void(ContainerRuntime& runtime)>;

    RuntimeProber(ContainerRuntime& runtime, CameUp cameUp);
    ~RuntimeProber();
    RuntimeProber(const RuntimeProber&) = delete;
    RuntimeProber& operator=(const RuntimeProber&) = delete;

    // Asks for a test; nothing once stopped. Any thread.
    void Request();
    void Stop();
    // The tests finished so far. Any thread.
    uint64_t Completed() const;

private:
    void Loop();

    ContainerRuntime& runtime_;
    const CameUp cameUp_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false;  // guarded by mutex_, as the members below
    bool stopped_ = false;
    uint64_t completed_ = 0;
    std::thread thread_;
};

}  // namespace Engine
