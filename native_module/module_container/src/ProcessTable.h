#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <Poco/RWLock.h>

#include "ContainerProcInfo.h"
#include "ModuleCounters.h"
#include "RefusedProcesses.h"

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
    // The setting that raises or lowers the admission limit, named in the
    // warning of a refusal.
    static constexpr const char* kLimitSetting = "container_module.process_table_limit";
    // New processes are admitted while the table holds at most this many
    // entries (the limit, unless SetLimit changed it). The test is made
    // before the insertion, so the table can reach one more; records stored
    // without the test (the hand-backs of the postponed-process task) make
    // it no hard cap.
    static constexpr std::size_t kDefaultLimit = 64;

    // Tells the subscribers that record was added (added true) or has gone
    // (added false), counting the announcement; the number of receivers.
    // Called on the writer's thread, for Exit with lock held for writing.
    using Announcer = std::function<int(bool added, const Record& record)>;
    // Whether the process with this pid and start time (clock ticks) still
    // runs; false also when its pid now belongs to another process. Called
    // on the writer's thread and, for Find, on the callers' threads.
    using Liveness = std::function<bool(int32_t pid, uint64_t startTime)>;
    // The command name pid has now (/proc/<pid>/comm without its line end);
    // false when it cannot be read. Writer's thread.
    using CommReader = std::function<bool(int32_t pid, std::string& comm)>;

    // An empty table that tells its changes through announce (none when
    // empty), asks alive in the sweep, at lookups and before storing a
    // hand-back (by default ProcLiveness::IsSameProcessAlive), reads
    // command names through readComm (by default ProcLiveness::ReadComm) and counts
    // into counters (nowhere when null; the owner keeps them alive as long
    // as the table).
    explicit ProcessTable(Announcer announce, Liveness alive = Liveness(), ModuleCounters* counters = nullptr,
                          CommReader readComm = CommReader());
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    // The admission limit; before the table is used (the setting).
    void SetLimit(std::size_t limit) { limit_ = limit; }
    std::size_t Limit() const { return limit_; }

    // True while the table takes a new process (it holds at most Limit()
    // entries); a process of the same pid refused before is then forgotten,
    // since proc is its later record. False, counted as
    // ProcessesDroppedTableLimit, when it does not: proc is remembered
    // (RefusedProcesses, up to its capacity) and stored once the table has
    // room, if it still runs as the same process. The first refusal after a
    // sweep period without any logs one warning naming kLimitSetting.
    // Writer's thread.
    bool Admit(const Record& proc);
    // Stores proc and announces it. A stored record of the same process
    // (same pid and start time, auxValue) is replaced, so the table holds the
    // program the process runs now; one of the same pid with another start
    // time belonged to a process that has ended, which is announced gone
    // before proc is stored. A program path ending in "pause" or "sleep" is
    // never stored or announced; it only ends the stored record of the same
    // pid, announced gone (the process runs nothing kept any more). Counts
    // ProcessesStored for every record kept. Writer's thread.
    void Store(Record proc);
    // Stores proc (as Store) only while its process still runs as the same
    // process, with the command name it has now: a name that differs from
    // proc's is stored in a new record (proc itself may have been sent and
    // is never changed). False, nothing stored or announced, when the
    // process has ended or its pid belongs to another process. The hand-backs
    // of the postponed-process task and the admission of refused processes
    // come this way. Writer's thread.
    bool StoreIfLiving(const Record& proc);
    // Announces the record of pid gone and removes it (a pid the table does
    // not hold sends and logs nothing), forgets a refused process of pid,
    // and admits refused processes while the table has room. Writer's
    // thread.
    void Exit(int pid);
    // The stored process pid (with start time startTime) now goes by comm: a
    // new record with that name replaces the stored one, which was sent and
    // stays as it was. Not announced, since the process runs the same
    // program. Nothing when the table holds no such process or the name is
    // the same. Writer's thread.
    void Rename(int32_t pid, uint64_t startTime, const std::string& comm);
    // Every stored process that has ended is erased and announced gone, in
    // pid order; a record whose pid now belongs to another process (the
    // start time differs) has ended too. Living ones stay. The liveness is
    // asked under lock for reading; the lock for writing is held only to
    // erase what ended, and only a record that was tested is erased. Then
    // refused processes are admitted while there is room, and those left
    // that have ended are forgotten. Writer's thread.
    void SweepEnded();
    // The record of pid while its process still runs as the same process;
    // false and proc untouched when the table does not hold it, or holds a
    // record whose process has ended or whose pid another process has now
    // (the sweep or its exit removes it). Any thread.
    bool Find(int pid, Record& proc);
    // Calls visit with every stored record, in pid order, under lock for
    // reading (visit must not write the table): the snapshot a new
    // subscriber is sent. Any thread.
    void ForEach(const std::function<void(const Record&)>& visit);
    // The number of entries. Writer's thread (others use Find).
    std::size_t Size() const { return procs.size(); }
    // The refused processes remembered for a later admission. Writer's
    // thread.
    std::size_t RefusedSize() const { return refused_.Size(); }

    // The entries by pid, guarded by lock. Tests seed them directly.
    std::map<int, Record> procs;
    Poco::RWLock lock;

private:
    int Announce(bool added, const Record& record) const;
    // Stores refused processes, oldest first, while the table has room;
    // those that ended are dropped on the way.
    void AdmitRefused();

    Announcer announce_;
    Liveness alive_;
    ModuleCounters* counters_ = nullptr;
    CommReader readComm_;
    std::size_t limit_ = kDefaultLimit;
    RefusedProcesses refused_;
    // A refusal was warned about and the sweep period it fell in is not over.
    bool refusalWarned_ = false;
    // Some process was refused since the last sweep.
    bool refusedSinceSweep_ = false;
};

}  // namespace Engine
