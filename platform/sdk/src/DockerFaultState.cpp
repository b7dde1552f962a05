/*
 * Keeps, per engine socket, whether the engine is down and which objects are in back-off, and
 * decides from that whether a request may go ahead. Callers ask Admit before sending, then report
 * the outcome through the other methods, which change the same map under one mutex. An atomic
 * count derived from the map lets AnyActive answer without the lock. Log lines are written after
 * the lock is released, from values copied while it was held.
 */
#include "DockerFaultState.h"

#include <algorithm>

#include "SdkLog.h"
#include "sdk/DockerClient.h"

namespace SDK {

namespace {

std::chrono::milliseconds Ms(int ms)
{
    return std::chrono::milliseconds(ms);
}

}  // namespace

DockerFaultState& DockerFaultState::Instance()
{
    // Only the pointer is static, so no destructor runs at exit; the language makes this
    // initialisation happen once even when threads race here.
    static DockerFaultState* instance = new DockerFaultState;
    return *instance;
}

// Call with mutex_ held, after a change to down or objects. An object still counts once its
// back-off has run out, until it is erased. A down socket with two objects and an up socket with
// one give 1 + 2 + 0 + 1 = 4.
void DockerFaultState::Recount()
{
    int count = 0;
    for (const auto& entry : sockets_) {
        count += (entry.second.down ? 1 : 0) + static_cast<int>(entry.second.objects.size());
    }
    active_.store(count, std::memory_order_release);
}

// Looks up without inserting, so an unknown socket leaves no entry. A down engine is decided
// before the object is looked at, and backOffMs is written only with ObjectBackedOff.
DockerFaultState::Admission DockerFaultState::Admit(const std::string& socket, const std::string& object,
                                                    int& backOffMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sockets_.find(socket);
    if (found == sockets_.end()) return Admission::Go;
    SocketState& state = found->second;
    const Clock::time_point now = Now();
    if (state.down) {
        // One probe at a time, and at most one per interval.
        if (state.probing || now - state.lastProbe < Ms(DockerClient::kProbeIntervalMs)) {
            return Admission::EngineDown;
        }
        // Claimed under the lock, so concurrent callers get EngineDown while one probes. The claim
        // holds until ProbeDone clears it.
        state.probing = true;
        state.lastProbe = now;
        return Admission::ProbeFirst;
    }
    if (object.empty()) return Admission::Go;
    auto tracked = state.objects.find(object);
    // An entry past its end lets requests through but stays, so that the next timeout can double
    // its length.
    if (tracked == state.objects.end() || now >= tracked->second.until) return Admission::Go;
    backOffMs = tracked->second.lengthMs;
    return Admission::ObjectBackedOff;
}

void DockerFaultState::ProbeDone(const std::string& socket, bool answered)
{
    bool back = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        SocketState& state = sockets_[socket];
        state.probing = false;
        // The interval restarts when the probe ends, so a slow probe is still followed by a full
        // pause.
        state.lastProbe = Now();
        // Answered may have brought the engine back during the probe; checking down keeps the log
        // to one line. Object back-offs are left as they are.
        if (answered && state.down) {
            state.down = false;
            back = true;
        }
        Recount();
    }
    if (back) {
        SdkLog::Write(Poco::Message::PRIO_INFORMATION,
                      "docker engine on " + socket + " answers again; requests go ahead");
    }
}

// Needs mutex_ held and leaves at least one free slot. An entry that ended recently is kept in the
// first pass, because its next timeout must still double.
void DockerFaultState::MakeRoom(SocketState& state, Clock::time_point now)
{
    if (state.objects.size() < kMaxTrackedObjects) return;
    // Back-offs that ended long ago first: their doubling no longer matters.
    for (auto it = state.objects.begin(); it != state.objects.end();) {
        if (now - it->second.until > Ms(DockerClient::kMaxBackOffMs)) {
            it = state.objects.erase(it);
        } else {
            ++it;
        }
    }
    // If that freed nothing, the entry with the earliest end goes, even if its back-off is still
    // running.
    while (state.objects.size() >= kMaxTrackedObjects) {
        auto oldest = std::min_element(state.objects.begin(), state.objects.end(),
                                       [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
        state.objects.erase(oldest);
    }
}

void DockerFaultState::ObjectTimedOut(const std::string& socket, const std::string& object)
{
    int lengthMs = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        SocketState& state = sockets_[socket];
        const Clock::time_point now = Now();
        auto tracked = state.objects.find(object);
        // Two requests sent together may both time out: the first starts the back-off, the second
        // must not double it.
        if (tracked != state.objects.end() && now < tracked->second.until) {
            Recount();
            return;  // a request sent before the back-off began: it is already in force
        }
        if (tracked == state.objects.end()) {
            // Room is made before inserting: a new entry's until is still the clock's epoch, so it
            // could be picked as the oldest.
            MakeRoom(state, now);
            lengthMs = DockerClient::kFirstBackOffMs;
            tracked = state.objects.emplace(object, ObjectState{}).first;
        } else {
            // From a first length F the back-offs run F, 2F, 4F and so on up to the cap.
            lengthMs = std::min(tracked->second.lengthMs * 2, DockerClient::kMaxBackOffMs);
        }
        tracked->second.lengthMs = lengthMs;
        tracked->second.until = now + Ms(lengthMs);
        Recount();
    }
    SdkLog::Write(Poco::Message::PRIO_WARNING, "docker " + object +
                                                   " timed out while the engine answers; its requests fail for " +
                                                   std::to_string(lengthMs) + " ms, other requests go ahead");
}

void DockerFaultState::EngineNotAnswering(const std::string& socket, const std::string& why)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        SocketState& state = sockets_[socket];
        // Set even when the engine is already down, so each further failure puts off the next
        // probe.
        state.lastProbe = Now();
        if (state.down) return;
        state.down = true;
        Recount();
    }
    SdkLog::Write(Poco::Message::PRIO_WARNING,
                  "docker engine on " + socket + " does not answer (" + why + "); requests fail for " +
                      std::to_string(DockerClient::kProbeIntervalMs) + " ms at least, until it answers GET /_ping");
}

void DockerFaultState::Answered(const std::string& socket, const std::string& object)
{
    bool back = false;
    int endedMs = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = sockets_.find(socket);
        if (found == sockets_.end()) return;
        SocketState& state = found->second;
        if (state.down) {
            state.down = false;
            back = true;
        }
        if (!object.empty()) {
            auto tracked = state.objects.find(object);
            if (tracked != state.objects.end()) {
                endedMs = tracked->second.lengthMs;
                state.objects.erase(tracked);
            }
        }
        // Forgets a socket with nothing left to remember, but not during a probe, whose flag
        // ProbeDone has yet to clear. The reference state dangles after this.
        if (!state.down && !state.probing && state.objects.empty()) sockets_.erase(found);
        Recount();
    }
    if (back) {
        SdkLog::Write(Poco::Message::PRIO_INFORMATION,
                      "docker engine on " + socket + " answers again; requests go ahead");
    }
    if (endedMs > 0) {
        SdkLog::Write(Poco::Message::PRIO_INFORMATION, "docker " + object + " answers again; its back-off of " +
                                                           std::to_string(endedMs) + " ms is over");
    }
}

void DockerFaultState::Reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.clear();
    clockOffset_ = Clock::duration(0);
    frozen_ = false;
    Recount();
}

// Includes objects whose back-off has ended but which are not yet erased.
std::size_t DockerFaultState::TrackedObjects(const std::string& socket) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sockets_.find(socket);
    return found == sockets_.end() ? 0 : found->second.objects.size();
}

void DockerFaultState::FreezeClockForTesting()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call keeps the first frozen time.
    if (!frozen_) {
        frozenAt_ = Clock::now();
        frozen_ = true;
    }
}

void DockerFaultState::AdvanceClockForTesting(std::chrono::milliseconds delta)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Adds up over calls and applies to a frozen clock too: two steps of 500 ms move it by 1000
    // ms.
    clockOffset_ += delta;
}

}  // namespace SDK
