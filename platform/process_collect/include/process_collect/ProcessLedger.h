#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "process_collect/ProcessReader.h"

namespace Engine {

// What the process collection knows of each live process: who holds the pid
// (start time), what it runs (a program digest), whether its creation has been
// delivered, and, for a process whose main thread has exited while other
// threads run, how many thread exits may pass before its group is looked at
// again. It is the reference that a /proc scan is compared with after events
// were lost, and it is what turns the kernel's per-thread exits into one exit
// per process.
//
// One entry per live process (plus those whose exit has not been seen yet):
// entries leave when their process is reported ended. Pure bookkeeping: it
// reads nothing; the caller brings what /proc shows. Not thread-safe: the
// reader thread owns it.
class ProcessLedger {
public:
    using Sighting = ProcessReader::Sighting;

    struct Entry {
        uint64_t startTime = 0;
        uint64_t program = 0;      // ProcessReader::ProgramOf; 0 when not known
        uint32_t threadsLeft = 0;  // with mainExited: thread exits before the next look
        bool mainExited = false;   // the main thread has exited, other threads still ran at the last look
        bool announced = false;    // its creation (kind 1 or 2) has been delivered
        // Its main thread was its only thread when it was last read; with no
        // thread reported started in the group (OnThreadStart), the main
        // thread's exit is its end, without a look at /proc.
        bool singleThread = false;
    };

    // Records pid as held by the process that started at startTime. The same
    // process keeps its thread-group state and stays announced once it was;
    // another start time replaces the entry.
    // threads: the group's threads as that read showed them (0 when not
    // read); one makes the entry singleThread, more clear it.
    void Note(int pid, uint64_t startTime, uint64_t program, bool announced, uint32_t threads = 0);
    // A thread other than the main one started in group tgid (recorded or
    // not yet: a new process may start threads before it is first read).
    // Remembered until the group's entry is dropped.
    void OnThreadStart(int tgid);
    // Whether the exit of group tgid's main thread ends the group for sure:
    // it was read with one thread and no thread start was ever reported for
    // it (an exec from another thread, whose old main thread's exit may come
    // after the exec, has started one).
    bool EndsWithMainThread(int tgid) const;
    // Drops pid's entry; true when there was one.
    bool Forget(int pid);
    // Null when pid has no entry. Valid until the next change.
    const Entry* Find(int pid) const;
    std::size_t Size() const { return entries_.size(); }
    void Clear()
    {
        entries_.clear();
        threaded_.clear();
    }

    // Whether the exit of thread pid of group tgid calls for a look at the
    // group in /proc: always for the main thread (pid == tgid); for another
    // thread only when the group's main thread has exited and as many thread
    // exits have passed as the last look left threads. Counts the exit.
    bool ExitNeedsLook(int pid, int tgid);
    // Applies a look at group tgid taken after a thread of it exited
    // (readable false: the pid is not in /proc). True when the process has
    // ended: its pid is gone or held by another process (another start time,
    // or a live process where none was recorded), or only its main thread's
    // zombie is left. The entry is dropped then. A zombie main thread with
    // threads still running marks the group; a live main thread under the
    // recorded start time (an exec from another thread took over the pid)
    // clears the mark.
    bool GroupEnded(int tgid, bool readable, const Sighting& seen);
    // The group executed a program: it is running whatever thread did it.
    void OnExec(int tgid);

    // What a /proc scan shows that the record does not.
    struct Difference {
        std::vector<int> ended;          // recorded, but gone from the scan or held under another start time
        std::vector<Sighting> created;   // in the scan, not recorded under its start time
        std::vector<Sighting> replaced;  // same start time, another program (both known)
    };
    // Compares a scan (ascending by pid, ended groups left out) with the
    // record. Entries are not added or dropped (the caller does that as it
    // delivers); the thread-group state of every process in both is taken
    // from the scan. Each list comes ascending by pid.
    void Compare(const std::vector<Sighting>& scan, Difference& out);

private:
    std::unordered_map<int, Entry> entries_;
    std::unordered_set<int> threaded_;
};

}  // namespace Engine
