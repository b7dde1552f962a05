// The cycle's refresh off the collection thread: each engine's worker asks
// which of its cached containers have gone, and the answer comes back as a
// reply that the collection thread applies.
#include "ContainerTask.h"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "ModuleLog.h"

namespace Engine {

void ContainerTask::RefreshEngines()
{
    for (TaskRuntimes::Slot& slot : runtimes.Slots()) {
        ContainerRuntime* runtime = slot.runtime.get();
        std::vector<ContainerCache::KeyedRecord> entries = cache.EntriesOf(runtime);
        if (entries.empty() || slot.refreshing) {
            continue;
        }
        if (!slot.worker) {
            std::vector<ContainerCache::KeyedRecord> vanished;
            ContainerCache::AskVanished(*runtime, entries, vanished);
            cache.RemoveVanished(this, vanished);
            continue;
        }
        // The records noted travel with the job: an entry goes only if it
        // still holds the record that was tested when the answer is applied.
        auto job = [this, runtime, noted = std::move(entries)]() -> InspectionWorker::Reply {
            auto vanished = std::make_shared<std::vector<ContainerCache::KeyedRecord>>();
            try {
                ContainerCache::AskVanished(*runtime, noted, *vanished);
            } catch (const std::exception& e) {
                // The reply still comes, so that the next cycle asks again.
                CONTAINER_LOG_WARNING("refresh of %s failed: %s", std::string(runtime->Name()), std::string(e.what()));
                vanished->clear();
            }
            return [this, runtime, vanished] {
                if (TaskRuntimes::Slot* asked = runtimes.Of(runtime)) {
                    asked->refreshing = false;
                }
                cache.RemoveVanished(this, *vanished);
            };
        };
        if (slot.worker->Post(std::move(job)) == InspectionWorker::Admission::Queued) {
            slot.refreshing = true;
        } else {
            CONTAINER_LOG_DEBUG("refresh: the worker of %s takes no more requests now; its containers are kept",
                                std::string(runtime->Name()));
        }
    }
}

}  // namespace Engine
