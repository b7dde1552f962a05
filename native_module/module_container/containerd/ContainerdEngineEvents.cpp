/*
 * Runs containerd's event stream on one background thread and turns it into Docker-shaped notices.
 * Start launches Loop, which calls the stream's Run again after each loss, with a growing wait in
 * between. Run reports back on that same thread: each opening becomes a StreamOpen notice, and
 * each event goes to HandleEvent, which updates the memories under mutex_ before it hands over
 * what EventOf made of it. Stop must signal and cancel before it joins, because the stream itself
 * has no deadline.
 */
#include "ContainerdEngine.h"

#include "ContainerdEventStream.h"
#include "ModuleLog.h"

namespace Containerd {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kThreadName = "containerd_events";

// The Docker API's event of one container action.
Json::Value DockerEvent(const Event& event, const char* action)
{
    constexpr int64_t kNanosPerSecond = 1000000000;
    Json::Value out(Json::objectValue);
    out["Type"] = "container";
    out["Action"] = action;
    out["id"] = event.containerId;
    // Whole seconds, rounded down, beside the full value: 1500000000 ns gives time 1 and timeNano
    // 1500000000.
    out["time"] = Json::Int64(event.timestampNanos / kNanosPerSecond);
    out["timeNano"] = Json::Int64(event.timestampNanos);
    // The assignment returns the stored member, so writing through actor (and attributes below)
    // fills out itself.
    Json::Value& actor = out["Actor"] = Json::Value(Json::objectValue);
    actor["ID"] = event.containerId;
    Json::Value& attributes = actor["Attributes"] = Json::Value(Json::objectValue);
    attributes["namespace"] = event.ns;
    if (event.pid > 0) {
        attributes["pid"] = std::to_string(event.pid);
    }
    // Only a "die" reports an exit status; on a start or a destroy the field would show a code
    // that no process returned.
    if (std::string(action) == "die") {
        attributes["exitCode"] = std::to_string(event.exitStatus);
    }
    return out;
}

// A /tasks/exit or /tasks/delete of the container's main process: its exec
// id is the container's own (or none); an exec's is another.
bool IsMainProcess(const Event& event)
{
    return event.processId.empty() || event.processId == event.containerId;
}

}  // namespace

// An exit with containerId "a" and processId "b" belongs to an exec and gives null, while
// processId "a" or an empty one gives "die". Creations and task deletions give null too, although
// HandleEvent may still act on them.
Json::Value ContainerdEngine::EventOf(const Event& event)
{
    if (event.containerId.empty() || event.undecoded) {
        return Json::Value();
    }
    if (event.topic == "/tasks/start") {
        return DockerEvent(event, "start");
    }
    if (event.topic == "/tasks/exit" && IsMainProcess(event)) {
        return DockerEvent(event, "die");
    }
    if (event.topic == "/containers/delete") {
        return DockerEvent(event, "destroy");
    }
    return Json::Value();
}

// started_ is set only once the thread exists, so a failed attempt may be repeated; after Stop
// every attempt is refused.
bool ContainerdEngine::Start(Handoff handoff)
{
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (started_ || stop_.Stopped()) {
        return false;
    }
    // Must precede the thread's creation: Loop reads handoff_ without a lock.
    handoff_ = std::move(handoff);
    try {
        thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error& error) {
        CONTAINER_LOG_WARNING("containerd event thread for %s could not start: %s", options_.socketPath,
                              std::string(error.what()));
        return false;
    }
    started_ = true;
    return true;
}

void ContainerdEngine::Stop()
{
    // The signal comes first so that Loop, once Cancel makes Run return, sees it and leaves
    // instead of reconnecting. Joining before Cancel could wait without end on a quiet stream.
    stop_.Stop();
    stream_->Cancel();
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ContainerdEngine::Loop()
{
    pthread_setname_np(pthread_self(), kThreadName);
    // Never goes back to false, so every opening after the first failure carries afterLoss and
    // makes the owner reconcile.
    bool lost = false;
    int waitMs = options_.firstRetryMs;
    while (!stop_.Stopped()) {
        bool opened = false;
        Clock::time_point openedAt;
        const CallResult ended =
            stream_->Run([this](const Event& event) { HandleEvent(event); },
                         [&] {
                             opened = true;
                             openedAt = Clock::now();
                             if (lost) {
                                 CONTAINER_LOG_INFO("containerd event stream on %s is back", options_.socketPath);
                             }
                             Notice notice;
                             notice.kind = Notice::Kind::StreamOpen;
                             notice.afterLoss = lost;
                             handoff_(std::move(notice));
                         });
        if (stop_.Stopped()) {
            break;
        }
        // openedAt is meaningful only when opened is true, hence the order of the test. With the
        // defaults, a stream that lasted 12 s starts again at 500 ms, while one that broke after 3
        // s keeps the longer wait.
        const bool steady = opened && Clock::now() - openedAt >= std::chrono::milliseconds(options_.steadyStreamMs);
        if (steady) {
            waitMs = options_.firstRetryMs;
        }
        // Warns at the first failure and at the loss of a steady stream; the repeated failures of
        // one outage stay silent.
        if (!lost || steady) {
            CONTAINER_LOG_WARNING("containerd event stream on %s lost (%s); retrying in %d ms", options_.socketPath,
                                  ended.message, waitMs);
        }
        lost = true;
        if (stop_.WaitMs(waitMs)) {
            break;
        }
        // With the defaults the waits run 500, 1000, 2000, 4000, 8000, 16000 and then 30000 ms.
        waitMs = std::min(waitMs * 2, options_.maxRetryMs);
    }
}

void ContainerdEngine::HandleEvent(const Event& event)
{
    if (!Watches(event.ns) || event.containerId.empty()) {
        return;
    }
    const Key key(event.ns, event.containerId);
    if (event.topic == "/containers/create") {
        // A refused candidate of that id may be this container's now.
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.erase(key);
        answers_.erase(Key("", event.containerId));
    } else if (event.topic == "/tasks/start") {
        // Remember locks mutex_ itself, and the mutex is not recursive, so the lock below may only
        // be taken after this call.
        Remember(event.ns, event.containerId);
        std::lock_guard<std::mutex> lock(mutex_);
        startedNanos_[key] = event.timestampNanos;
        while (startedNanos_.size() > options_.confirmLimit) {
            startedNanos_.erase(startedNanos_.begin());
        }
    } else if (event.topic == "/containers/delete") {
        Forget(event.ns, event.containerId);
    }
    // The memories are updated by now, so a receiver that reacts to the notice finds the namespace
    // and start time stored.
    Json::Value docker = EventOf(event);
    if (docker.isNull()) {
        return;
    }
    Notice notice;
    notice.kind = Notice::Kind::Event;
    notice.event = std::move(docker);
    handoff_(std::move(notice));
}

}  // namespace Containerd
