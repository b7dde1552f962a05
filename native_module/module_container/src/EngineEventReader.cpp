#include "EngineEventReader.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "ModuleLog.h"
#include "sdk/DockerClient.h"

namespace Engine {

namespace {

using Clock = std::chrono::steady_clock;
using StreamEnd = SDK::DockerClient::StreamEnd;

// The thread's name as top -H and /proc/<pid>/task/*/comm show it.
constexpr const char* kThreadName = "engine_events";

int64_t MsSince(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

EngineEventReader::EngineEventReader(ClientFactory factory, Handoff handoff)
    : factory_(std::move(factory)), handoff_(std::move(handoff))
{
}

EngineEventReader::~EngineEventReader()
{
    Stop();
}

bool EngineEventReader::Start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) {
        return false;
    }
    started_ = true;
    try {
        thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error& e) {
        CONTAINER_LOG_WARNING("engine event stream: no reader thread (%s); changes reach the cache by the cycle only",
                              std::string(e.what()));
        return false;
    }
    return true;
}

void EngineEventReader::Stop()
{
    stop_.Stop();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A stopped reader never starts again.
        started_ = true;
        thread = std::move(thread_);
    }
    if (thread.joinable()) {
        thread.join();
    }
}

bool EngineEventReader::Running() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_.joinable();
}

void EngineEventReader::Loop()
{
    pthread_setname_np(pthread_self(), kThreadName);
    // lost: a stream broke or could not be opened since the last one opened.
    bool lost = false;
    int retryMs = kFirstRetryMs;
    while (!stop_.Stopped()) {
        int64_t openMs = 0;
        const bool opened = ReadOnce(lost, openMs);
        if (stop_.Stopped()) {
            break;
        }
        if (opened && openMs >= kSteadyStreamMs) {
            retryMs = kFirstRetryMs;
        }
        if (stop_.WaitMs(retryMs)) {
            break;
        }
        retryMs = std::min(retryMs * 2, kMaxRetryMs);
    }
}

bool EngineEventReader::ReadOnce(bool& lost, int64_t& openMs)
{
    bool opened = false;
    Clock::time_point openedAt;
    const auto onOpen = [&] {
        opened = true;
        openedAt = Clock::now();
        if (lost) {
            CONTAINER_LOG_INFO("%s", std::string("engine event stream back; reconciling with the engine's containers"));
        } else {
            CONTAINER_LOG_DEBUG("%s", std::string("engine event stream open"));
        }
        Notice notice;
        notice.kind = Notice::Kind::StreamOpen;
        notice.afterLoss = lost;
        lost = false;
        handoff_(std::move(notice));
    };
    const auto onEvent = [&](const Json::Value& event) {
        // The engine sends the event at the resume time again; the owner
        // takes an event it has seen as a no-op.
        std::string since = SDK::DockerClient::EventSince(event);
        if (!since.empty()) {
            since_ = std::move(since);
        }
        Notice notice;
        notice.kind = Notice::Kind::Event;
        notice.event = event;
        handoff_(std::move(notice));
        return !stop_.Stopped();
    };

    StreamEnd end = StreamEnd::ConnectFailed;
    std::string why;
    try {
        std::unique_ptr<SDK::DockerClient> client = factory_ ? factory_() : nullptr;
        if (client) {
            end = client->StreamContainerEvents(since_, onEvent, stop_, onOpen);
        }
    } catch (const std::exception& e) {
        // The hand-off could not queue (memory): the stream counts as broken.
        end = StreamEnd::EngineClosed;
        why = std::string(": ") + e.what();
    }
    if (opened) {
        openMs = MsSince(openedAt);
    }
    if (end == StreamEnd::Stopped && stop_.Stopped()) {
        return opened;
    }
    if (!lost) {
        CONTAINER_LOG_WARNING("engine event stream lost (%s%s); reconnecting with back-off up to %d s",
                              std::string(SDK::DockerClient::StreamEndName(end)), why, kMaxRetryMs / 1000);
        lost = true;
    }
    return opened;
}

}  // namespace Engine
