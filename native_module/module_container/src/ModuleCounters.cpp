/*
 * Names the module's counters and turns their current values into one JSON object. Key and ToJson
 * index the same table, so a counter has the same name in both.
 */
#include "ModuleCounters.h"

namespace Engine {

namespace {

// The JSON keys, in the order of ModuleCounters::Counter.
constexpr const char* kKeys[] = {
    "inspections",
    "inspections_failed",
    "inspections_timed_out",
    "containers_stored",
    "containers_refused_capacity",
    "containers_removed",
    "process_events_exec",
    "process_events_fork",
    "process_events_exit",
    "process_events_other",
    "processes_stored",
    "processes_postponed",
    "processes_dropped_table_limit",
    "processes_without_container",
    "announced_containers_added",
    "announced_containers_gone",
    "announced_containers_running_again",
    "announced_processes_added",
    "announced_processes_gone",
    "event_stream_reconnects",
    "retries_pending",
};
// Catches a missing or surplus key at compile time, but not two keys in the wrong order.
static_assert(sizeof(kKeys) / sizeof(kKeys[0]) == ModuleCounters::kCounterCount, "one key per counter");

}  // namespace

ModuleCounters::ModuleCounters()
{
    for (auto& value : values_) {
        value.store(0, std::memory_order_relaxed);
    }
}

const char* ModuleCounters::Key(Counter counter)
{
    const auto index = static_cast<std::size_t>(counter);
    // kCounterCount itself and anything above it yield null instead of reading past the table.
    return index < kCounterCount ? kKeys[index] : nullptr;
}

Json::Value ModuleCounters::ToJson() const
{
    Json::Value object(Json::objectValue);
    // Each value is loaded separately, so counts that change meanwhile may not belong to the same
    // instant.
    for (std::size_t index = 0; index < kCounterCount; ++index) {
        object[kKeys[index]] = Json::Value(static_cast<Json::UInt64>(values_[index].load(std::memory_order_relaxed)));
    }
    return object;
}

}  // namespace Engine
