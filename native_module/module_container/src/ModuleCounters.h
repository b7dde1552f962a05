#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include <json/value.h>

namespace Engine {

// The module's own counters: how the enrichment goes (inspections, the
// cache, process intake, announcements, the engine's event stream, retried
// inspections). The collection task owns one and
// hands it to the parts that count; each count is one relaxed atomic add, so
// the hot path (every process event of the host) pays next to nothing, and a
// reader on any thread loads the values at any time. The values are running
// totals since the counters were made, never reset (one gauge, noted below,
// is set instead); read together they are
// not one consistent snapshot (a count may move between two loads).
class ModuleCounters {
public:
    // What is counted. The order is the order of Key's table; kCount ends it.
    enum class Counter : std::size_t {
        Inspections,                      // container inspections attempted (stores and parents)
        InspectionsFailed,                // of those, the ones that yielded no record
        InspectionsTimedOut,              // of the failed ones, those that ran into the request deadline
        ContainersStored,                 // new cache entries (parents stored by mode resolution included)
        ContainersRefusedCapacity,        // containers left out because the cache was full, once each
        ContainersRemoved,                // cache entries dropped (root file system gone, or destroyed)
        ProcessEventsExec,                // process events of kind 1
        ProcessEventsFork,                // process events of kind 2
        ProcessEventsExit,                // process events of kind 3
        ProcessEventsOther,               // process events of any other kind
        ProcessesStored,                  // records stored in the process table (new or a later one of a process held)
        ProcessesPostponed,               // records handed to the postponed-process task
        ProcessesDroppedTableLimit,       // processes refused because the table held more than its limit
        ProcessesWithoutContainer,        // container processes dropped because their container yielded no record
        AnnouncedContainersAdded,         // container messages with added true, to every subscriber at once
        AnnouncedContainersGone,          // container messages with added false for a record not running
        AnnouncedContainersRunningAgain,  // added false for a running record: a known container runs again
        AnnouncedProcessesAdded,          // container process messages with added true
        AnnouncedProcessesGone,           // container process messages with added false
        EventStreamReconnects,            // engine event streams opened again after one was lost
        RetriesPending,                   // a gauge, set: containers whose failed inspection waits for a retry
        kCount,
    };
    static constexpr std::size_t kCounterCount = static_cast<std::size_t>(Counter::kCount);

    // Every counter at 0.
    ModuleCounters();
    ModuleCounters(const ModuleCounters&) = delete;
    ModuleCounters& operator=(const ModuleCounters&) = delete;

    // Adds amount to counter; safe on any thread, never blocks.
    void Add(Counter counter, std::uint64_t amount = 1) noexcept
    {
        values_[static_cast<std::size_t>(counter)].fetch_add(amount, std::memory_order_relaxed);
    }
    // Sets counter to value: for a gauge (RetriesPending), which tells how
    // things stand rather than how often something happened. Safe on any
    // thread.
    void Set(Counter counter, std::uint64_t value) noexcept
    {
        values_[static_cast<std::size_t>(counter)].store(value, std::memory_order_relaxed);
    }
    // The counter's value now; safe on any thread.
    std::uint64_t Get(Counter counter) const noexcept
    {
        return values_[static_cast<std::size_t>(counter)].load(std::memory_order_relaxed);
    }

    // Adds 1 to counter of counters when counters is not null: parts that
    // can run without an owner (a cache built on its own in a test) count
    // nowhere then.
    static void AddTo(ModuleCounters* counters, Counter counter) noexcept
    {
        if (counters != nullptr) {
            counters->Add(counter);
        }
    }

    // The counter's JSON key, snake_case ("inspections_failed"); null for
    // kCount.
    static const char* Key(Counter counter);
    // Every counter under its key, as an unsigned integer.
    Json::Value ToJson() const;

private:
    std::array<std::atomic<std::uint64_t>, kCounterCount> values_;
};

}  // namespace Engine
