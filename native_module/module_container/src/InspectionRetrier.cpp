#include "InspectionRetrier.h"

#include <utility>

#include "ModuleLog.h"
#include "sdk/TimeUtils.h"

namespace Engine {

namespace {

using Outcome = SDK::DockerClient::Outcome;

}  // namespace

InspectionRetrier::InspectionRetrier(Ask ask, Accept accept, ModuleCounters* counters, Clock now,
                                     InspectionRetries::Liveness alive)
    : ask_(std::move(ask)),
      accept_(std::move(accept)),
      counters_(counters),
      now_(now ? std::move(now) : Clock(&SDK::TimeUtils::GetCurrentTimestampMS)),
      pending_(std::move(alive))
{
}

InspectionRetries::Admission InspectionRetrier::Remember(const std::string& containerId,
                                                         const ProcsMessage::procInfo* info)
{
    // The record belongs to the sender's message; the set keeps a copy.
    auto process = info != nullptr ? std::make_shared<const ProcsMessage::procInfo>(*info) : nullptr;
    const auto admission = pending_.Remember(containerId, std::move(process), now_());
    if (admission == InspectionRetries::Admission::Joined && info != nullptr) {
        CONTAINER_LOG_DEBUG("process %d waits for the inspection of container %s", static_cast<int>(info->pid),
                            containerId);
    }
    if (admission == InspectionRetries::Admission::Full && info != nullptr) {
        // Nothing will bring this process's container: it is given up.
        if (counters_ != nullptr) {
            counters_->Add(ModuleCounters::Counter::ProcessesWithoutContainer);
        }
    }
    NotePending();
    return admission;
}

void InspectionRetrier::RememberListed(const std::vector<std::string>& containerIds)
{
    const int64_t now = now_();
    for (const std::string& id : containerIds) {
        pending_.Remember(id, nullptr, now);
    }
    NotePending();
}

void InspectionRetrier::RememberFailed(const std::string& containerId, const std::vector<Process>& processes,
                                       Outcome outcome)
{
    if (outcome == Outcome::NotFound || processes.empty()) {
        if (counters_ != nullptr) {
            counters_->Add(ModuleCounters::Counter::ProcessesWithoutContainer, processes.size());
        }
        return;
    }
    bool full = false;
    for (const Process& process : processes) {
        full = Remember(containerId, process.get()) == InspectionRetries::Admission::Full || full;
    }
    if (full) {
        pending_.HoldBack(containerId, now_());
    }
}

void InspectionRetrier::Step()
{
    if (pending_.Size() == 0) {
        return;
    }
    const int64_t now = now_();
    for (const std::string& containerId : pending_.Due(now)) {
        switch (ask_(containerId)) {
        case Asked::Yes:
            pending_.Asked(containerId);
            break;
        case Asked::Busy:
            // The engine's worker has enough to do: the container waits for
            // its delay once more, which a busy engine does not lengthen.
            pending_.Failed(containerId, now, true);
            break;
        case Asked::Refused:
            GiveUp(containerId);
            CONTAINER_LOG_DEBUG("container %s is not retried: the cache is full", containerId);
            break;
        }
    }
    NotePending();
}

void InspectionRetrier::Complete(const std::string& containerId, const Attempt& attempt)
{
    if (!pending_.IsAsked(containerId)) {
        return;
    }
    if (attempt.record) {
        accept_(containerId, attempt.record, attempt.added, pending_.Forget(containerId));
    } else if (attempt.refused) {
        // The cache filled up meanwhile: the container is refused as any
        // new one would be, and its processes with it.
        GiveUp(containerId);
        CONTAINER_LOG_DEBUG("container %s is not retried: the cache is full", containerId);
    } else if (attempt.outcome == Outcome::NotFound) {
        GiveUp(containerId);
        CONTAINER_LOG_DEBUG("container %s is gone, its inspection is not retried", containerId);
    } else {
        pending_.Failed(containerId, now_(), attempt.outcome == Outcome::BackedOff);
    }
    NotePending();
}

void InspectionRetrier::GiveUp(const std::string& containerId)
{
    const std::size_t givenUp = pending_.Forget(containerId).size();
    if (counters_ != nullptr) {
        counters_->Add(ModuleCounters::Counter::ProcessesWithoutContainer, givenUp);
    }
}

void InspectionRetrier::NotePending()
{
    const std::uint64_t size = pending_.Size();
    // The gauge is the sum over every engine's retrier: each publishes the
    // change of its own size (unsigned arithmetic wraps the decrease back).
    if (counters_ != nullptr) {
        counters_->Add(ModuleCounters::Counter::RetriesPending, size - published_);
    }
    if (engineCounters_ != nullptr) {
        engineCounters_->Set(ModuleCounters::Counter::RetriesPending, size);
    }
    published_ = size;
}

}  // namespace Engine
