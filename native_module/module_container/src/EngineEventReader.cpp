#include "EngineEventReader.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// A resume time as the engine takes it ("seconds.nanoseconds"), in
// nanoseconds; -1 when it is not one.
int64_t SinceNanos(const std::string& since)
{
    if (since.empty()) {
        return -1;
    }
    const std::size_t dot = since.find('.');
    try {
        const int64_t seconds = std::stoll(since.substr(0, dot));
        const int64_t nanos = dot == std::string::npos ? 0 : std::stoll(since.substr(dot + 1));
        return seconds * 1000000000LL + nanos;
    } catch (const std::exception&) {
        return -1;
    }
}

std::string FormatSince(int64_t nanos)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(nanos / 1000000000LL),
                  static_cast<long long>(nanos % 1000000000LL));
    return text;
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
        notice.firstOpen = !everOpened_;
        everOpened_ = true;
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
    std::string skipped;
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
    if (end == StreamEnd::BrokenEvent) {
        // The engine keeps its events and would send the one the client
        // cannot take (too large, malformed) to every resumed stream: the
        // next stream starts past it. It was sent before the client read
        // it, so the engine's time at that moment (the same host's clock)
        // lies past it; the reconcile that follows the reopen covers the
        // events skipped with it.
        const int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        since_ = FormatSince(std::max(SinceNanos(since_) + 1, now));
        skipped = "; the event is skipped, resuming at " + since_;
    }
    if (!lost) {
        CONTAINER_LOG_WARNING("engine event stream lost (%s%s)%s; reconnecting with back-off up to %d s",
                              std::string(SDK::DockerClient::StreamEndName(end)), why, skipped, kMaxRetryMs / 1000);
        lost = true;
    }
    return opened;
}

}  // namespace Engine
