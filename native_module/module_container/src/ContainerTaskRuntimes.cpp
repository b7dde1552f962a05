// The collection task's engines: which it watches, the retries of each, and
// the listing of an engine's containers when collection starts or the
// engine comes up late.
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ContainerTask.h"
#include "EngineEventMessage.h"
#include "ModuleLog.h"
#include "RuntimeDiscovery.h"

namespace Engine {

void ContainerTask::ApplyEngineSettings(const ModuleSettings& settings)
{
    std::vector<std::unique_ptr<ContainerRuntime>> found = RuntimeDiscovery::Find(
        settings.dockerSocket, settings.podmanSocket, settings.containerdSocket, settings.containerdNamespaces);
    if (!settings.dockerSocket) {
        // Docker found without its setting is Docker's default socket, which
        // DOCKER_HOST redirects at each request: the engine the task had
        // stays, with its clients.
        std::vector<std::unique_ptr<ContainerRuntime>> had = runtimes.Release();
        for (auto& runtime : found) {
            if (runtime->GetKind() != ContainerRuntime::Kind::Docker) {
                continue;
            }
            for (auto& old : had) {
                if (old && old->GetKind() == ContainerRuntime::Kind::Docker) {
                    runtime = std::move(old);
                    break;
                }
            }
        }
    }
    UseRuntimes(std::move(found));
    // The first test of every other engine starts now, on its prober, so
    // that it is usually known when collection starts.
    runtimes.TestEngines(runtimes.OfKind(ContainerRuntime::Kind::Docker));
}

std::unique_ptr<InspectionRetrier> ContainerTask::MakeRetrier(ContainerRuntime& runtime)
{
    ContainerRuntime* engine = &runtime;
    return std::make_unique<InspectionRetrier>(
        [this, engine](const std::string& containerId) { return AskRetry(engine, containerId); },
        [this](const std::string& containerId, const std::shared_ptr<ContainerInfo>& record, bool added,
               std::vector<InspectionRetries::Process> remembered) {
            AcceptRetried(containerId, record, added, std::move(remembered));
        },
        &counters);
}

InspectionRetrier::Asked ContainerTask::AskRetry(ContainerRuntime* runtime, const std::string& containerId)
{
    using Asked = InspectionRetrier::Asked;
    TaskRuntimes::Slot* slot = runtime != nullptr ? runtimes.Of(runtime) : runtimes.First();
    if (slot == nullptr || !slot->worker) {
        return Asked::Busy;
    }
    // A record that the cache would refuse is not asked for.
    if (cache.RefuseIfFull(containerId)) {
        return Asked::Refused;
    }
    const InspectionWorker::Admission admission = slot->worker->Ask(containerId);
    return admission == InspectionWorker::Admission::Queued || admission == InspectionWorker::Admission::Pending
               ? Asked::Yes
               : Asked::Busy;
}

void ContainerTask::QueueEngineCameUp(ContainerRuntime& runtime)
{
    EngineEventReader::Notice notice;
    notice.kind = EngineEventReader::Notice::Kind::StreamOpen;
    notice.runtime = runtime.Name();
    EnqueueMsg(std::make_shared<EngineEventMessage>(std::move(notice)));
}

void ContainerTask::UseRuntimes(std::vector<std::unique_ptr<ContainerRuntime>> found)
{
    runtimes.Use(std::move(found));
    cache.SetRuntimes(runtimes.Runtimes());
}

bool ContainerTask::AnyEngineAnswers() const
{
    if (dockerConnected.load()) {
        return true;
    }
    for (const ContainerRuntime* runtime : runtimes.Runtimes()) {
        if (runtime->GetKind() != ContainerRuntime::Kind::Docker && runtime->Status().answers) {
            return true;
        }
    }
    return false;
}

void ContainerTask::ListEngine(TaskRuntimes::Slot& slot)
{
    const bool answers = slot.runtime->GetKind() == ContainerRuntime::Kind::Docker ? dockerConnected.load()
                                                                                   : slot.runtime->Status().answers;
    if (slot.listed || !answers) {
        return;
    }
    slot.listed = true;
    if (!started) {
        // Listed containers that could not be inspected are retried; the
        // scan then tells which of their processes run.
        std::vector<std::string> uninspected;
        (void)cache.Init(&uninspected, slot.runtime.get());
        slot.retries->RememberListed(uninspected);
        return;
    }
    ContainerRuntime* runtime = slot.runtime.get();
    if (!slot.worker) {
        std::vector<std::string> ids;
        const bool listed = runtime->ListRunning(ids);
        TakeLateList(runtime, listed, ids);
        return;
    }
    // The engine's worker lists it; the reply takes the list in here.
    auto job = [this, runtime]() -> InspectionWorker::Reply {
        auto ids = std::make_shared<std::vector<std::string>>();
        bool listed = false;
        try {
            listed = runtime->ListRunning(*ids);
        } catch (const std::exception& e) {
            // The reply still comes, so that the engine is listed again.
            CONTAINER_LOG_WARNING("list of %s failed: %s", std::string(runtime->Name()), std::string(e.what()));
        }
        return [this, runtime, listed, ids] { TakeLateList(runtime, listed, *ids); };
    };
    if (slot.worker->Post(std::move(job)) != InspectionWorker::Admission::Queued) {
        slot.listed = false;
    }
}

void ContainerTask::TakeLateList(ContainerRuntime* runtime, bool listed, const std::vector<std::string>& ids)
{
    TaskRuntimes::Slot* slot = runtimes.Of(runtime);
    if (slot == nullptr) {
        return;
    }
    if (!listed) {
        // Listed again at the next report.
        slot->listed = false;
        return;
    }
    CONTAINER_LOG_DEBUG("%s engine came up: %d running containers", std::string(runtime->Name()),
                        static_cast<int>(ids.size()));
    for (const std::string& id : ids) {
        if (id.empty()) {
            continue;
        }
        RenewStartedContainer(id, false, runtime);
        // Its processes ran before the engine was seen (the scan at the start
        // did not take them): they go through the intake now.
        for (const InspectionRetries::Process& process : LivingProcessesOf(id, {})) {
            CreateProcessRealtime(process.get());
        }
    }
}

}  // namespace Engine
