#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <Poco/RWLock.h>

#include "ContainerProcInfo.h"
#include "ModuleCounters.h"

namespace Engine {

// The container processes the module knows, by pid: what a query by pid
// answers and what a new subscriber is replayed. It does not know where a
// container came from (which engine, which event): a record is its
// container's id and the process's own facts.
//
// One thread writes (the owner's: Store, Exit, SweepEnded); Find and
// ForEach run on any thread. lock is held for writing only for map
// operations; the sweep reads /proc under it for reading, so a lookup never
// waits for that I/O. Every change is told through the announcer handed in,
// added (true) or gone (false); a stored record is never changed, only
// replaced or erased.
class ProcessTable {
public:
    using Record = std::shared_ptr<ContainerProcInfo>;
    // New processes are admitted while the table holds at most this many
    // entries. The test is made before the insertion, so the table can reach
    // one more; records stored without the test (the hand-backs of the
    // postponed-process task) make it no hard cap.
    static constexpr std::size_t kMaxBeforeInsert = 64;

    // Tells the subscribers that record was added (added true) or has gone
    // (added false), counting the announcement; the number of receivers.
    // Called on the writer's thread, for Exit with lock held for writing.
    using Announcer = std::function<int(bool added, const Record& record)>;
    // Whether the process with this pid and start time (clock ticks) still
    // runs; false also when its pid now belongs to another process.
    using Liveness = std::function<bool(int32_t pid, uint64_t startTime)>;

    // An empty table that tells its changes through announce (none when
    // empty), asks alive in the sweep (by default
    // SDK::ProcessUtils::IsSameProcessAlive) and counts into counters
    // (nowhere when null; the owner keeps them alive as long as the table).
    explicit ProcessTable(Announcer announce, Liveness alive = Liveness(), ModuleCounters* counters = nullptr);
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    // True while the table takes a new process (it holds at most
    // kMaxBeforeInsert entries); false, counted as
    // ProcessesDroppedTableLimit, when it does not. Writer's thread.
    bool Admit();
    // Stores proc and announces it. A stored record of the same process
    // (same pid and start time, auxValue) is replaced, so the table holds the
    // program the process runs now; one of the same pid with another start
    // time belonged to a process that has ended, which is announced gone
    // before proc is stored. A program path ending in "pause" or "sleep" is
    // never stored or announced; it only ends the stored record of the same
    // pid, announced gone (the process runs nothing kept any more). Counts
    // ProcessesStored for every record kept. Writer's thread.
    void Store(Record proc);
    // Announces the record of pid gone and removes it; a pid the table does
    // not hold sends and logs nothing. Writer's thread.
    void Exit(int pid);
    // Every stored process that has ended is erased and announced gone, in
    // pid order; a record whose pid now belongs to another process (the
    // start time differs) has ended too. Living ones stay. The liveness is
    // asked under lock for reading; the lock for writing is held only to
    // erase what ended, and only a record that was tested is erased.
    // Writer's thread.
    void SweepEnded();
    // The record of pid; false and proc untouched when the table does not
    // hold it. Any thread.
    bool Find(int pid, Record& proc);
    // Calls visit with every stored record, in pid order, under lock for
    // reading (visit must not write the table): the snapshot a new
    // subscriber is sent. Any thread.
    void ForEach(const std::function<void(const Record&)>& visit);
    // The number of entries. Writer's thread (others use Find).
    std::size_t Size() const { return procs.size(); }

    // The entries by pid, guarded by lock. Tests seed them directly.
    std::map<int, Record> procs;
    Poco::RWLock lock;

private:
    int Announce(bool added, const Record& record) const;

    Announcer announce_;
    Liveness alive_;
    ModuleCounters* counters_ = nullptr;
};

}  // namespace Engine
