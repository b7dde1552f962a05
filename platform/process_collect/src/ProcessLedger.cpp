#include "process_collect/ProcessLedger.h"

#include <algorithm>

namespace Engine {

namespace {

// The threads other than the zombie main thread that a look has found.
uint32_t ThreadsBesidesMain(const ProcessLedger::Sighting& seen)
{
    return seen.threads > 0 ? seen.threads - 1 : 0;
}

void TakeGroupState(ProcessLedger::Entry& entry, const ProcessLedger::Sighting& seen)
{
    entry.mainExited = seen.mainExited;
    entry.threadsLeft = seen.mainExited ? ThreadsBesidesMain(seen) : 0;
    entry.singleThread = !seen.mainExited && seen.threads == 1;
}

}  // namespace

void ProcessLedger::Note(int pid, uint64_t startTime, uint64_t program, bool announced, uint32_t threads)
{
    auto [it, inserted] = entries_.try_emplace(pid);
    Entry& entry = it->second;
    if (!inserted && entry.startTime != startTime) {
        entry = Entry{};
    }
    entry.startTime = startTime;
    if (program != 0) {
        entry.program = program;
    }
    entry.announced = entry.announced || announced;
    if (threads > 0) {
        entry.singleThread = threads == 1;
    }
}

void ProcessLedger::OnThreadStart(int tgid)
{
    threaded_.insert(tgid);
}

bool ProcessLedger::EndsWithMainThread(int tgid) const
{
    auto it = entries_.find(tgid);
    return it != entries_.end() && it->second.singleThread && threaded_.count(tgid) == 0;
}

bool ProcessLedger::Forget(int pid)
{
    threaded_.erase(pid);
    return entries_.erase(pid) > 0;
}

const ProcessLedger::Entry* ProcessLedger::Find(int pid) const
{
    auto it = entries_.find(pid);
    return it == entries_.end() ? nullptr : &it->second;
}

bool ProcessLedger::ExitNeedsLook(int pid, int tgid)
{
    if (pid == tgid) {
        return true;
    }
    auto it = entries_.find(tgid);
    if (it == entries_.end() || !it->second.mainExited) {
        return false;
    }
    // Threads that start after the last look make the count come out early,
    // never late: the look then finds them and counts again.
    Entry& entry = it->second;
    if (entry.threadsLeft > 1) {
        --entry.threadsLeft;
        return false;
    }
    entry.threadsLeft = 0;
    return true;
}

bool ProcessLedger::GroupEnded(int tgid, bool readable, const Sighting& seen)
{
    auto it = entries_.find(tgid);
    const bool known = it != entries_.end();
    bool ended = !readable || seen.Ended();
    if (!ended && known && seen.startTime != it->second.startTime) {
        ended = true;
    }
    // A live main thread where nothing was recorded: the pid was reused
    // before this look, so the process that exited is gone. (An unrecorded
    // process whose exec from another thread took the pid over reads the same;
    // its exec follows, so it is reported again at once.)
    if (!ended && !known && !seen.mainExited) {
        ended = true;
    }
    if (ended) {
        threaded_.erase(tgid);
        if (known) {
            entries_.erase(it);
        }
        return true;
    }
    if (!known) {
        it = entries_.try_emplace(tgid).first;
        it->second.startTime = seen.startTime;
    }
    TakeGroupState(it->second, seen);
    return false;
}

void ProcessLedger::OnExec(int tgid)
{
    auto it = entries_.find(tgid);
    if (it != entries_.end()) {
        it->second.mainExited = false;
        it->second.threadsLeft = 0;
    }
}

void ProcessLedger::Compare(const std::vector<Sighting>& scan, Difference& out)
{
    out.ended.clear();
    out.created.clear();
    out.replaced.clear();
    auto bySeenPid = [](const Sighting& seen, int pid) { return seen.pid < pid; };
    for (auto& [pid, entry] : entries_) {
        auto seen = std::lower_bound(scan.begin(), scan.end(), pid, bySeenPid);
        if (seen == scan.end() || seen->pid != pid || seen->startTime != entry.startTime) {
            out.ended.push_back(pid);
        }
    }
    std::sort(out.ended.begin(), out.ended.end());
    for (const Sighting& seen : scan) {
        auto it = entries_.find(seen.pid);
        if (it == entries_.end() || it->second.startTime != seen.startTime) {
            out.created.push_back(seen);
            continue;
        }
        Entry& entry = it->second;
        if (entry.program != 0 && seen.program != 0 && entry.program != seen.program) {
            out.replaced.push_back(seen);
        }
        TakeGroupState(entry, seen);
    }
}

}  // namespace Engine
