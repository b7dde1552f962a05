/*
 * Runs an engine's tests on a background thread, driven by two flags under mutex_. Request raises
 * requested_ and wakes Loop, which lowers it, tests without the lock and reports a change from
 * silent to answering. Stop raises stopped_, which is never lowered, so a stopped prober cannot be
 * restarted.
 */
#include "RuntimeProber.h"

#include <pthread.h>

#include <exception>
#include <string>
#include <utility>

#include "ContainerRuntime.h"
#include "ModuleLog.h"

namespace Engine {

namespace {

constexpr const char* kThreadName = "engine_probe";

}  // namespace

RuntimeProber::RuntimeProber(ContainerRuntime& runtime, CameUp cameUp) : runtime_(runtime), cameUp_(std::move(cameUp))
{
}

RuntimeProber::~RuntimeProber()
{
    Stop();
}

void RuntimeProber::Request()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
        return;
    }
    requested_ = true;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { Loop(); });
        } catch (const std::exception& e) {
            // Without its thread the engine keeps the state of its last
            // test; the event stream's probe still notices it coming up.
            requested_ = false;
            CONTAINER_LOG_WARNING("cannot start the prober of the %s engine: %s", std::string(runtime_.Name()),
                                  std::string(e.what()));
            return;
        }
    }
    wake_.notify_one();
}

void RuntimeProber::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_one();
    // Joined without the lock, since Loop must take mutex_ to see stopped_. Request no longer
    // touches thread_ once stopped_ is set.
    if (thread_.joinable()) {
        thread_.join();
    }
}

uint64_t RuntimeProber::Completed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
}

void RuntimeProber::Loop()
{
    pthread_setname_np(pthread_self(), kThreadName);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return requested_ || stopped_; });
        if (stopped_) {
            return;
        }
        // Lowered before the test, so that a request arriving during it raises the flag again and
        // leads to another test.
        requested_ = false;
        lock.unlock();
        // The state must be read before Check, which renews it; otherwise a change could not be
        // seen.
        const bool answered = runtime_.Status().answers;
        const bool answers = runtime_.Check();
        lock.lock();
        ++completed_;
        // Under the lock: Stop, once it returned, sees no hand-over.
        if (answers && !answered && !stopped_ && cameUp_) {
            // The callback runs with mutex_ held, so calling Request, Stop or Completed of this
            // prober from it would deadlock.
            cameUp_(runtime_);
        }
    }
}

}  // namespace Engine
