#include "ProcessTracker.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "process_collect/ProcessReader.h"

namespace Engine {

namespace {

using Clock = ProcessTracker::Clock;

// Kernel event times are CLOCK_MONOTONIC, the clock of steady_clock here. A
// missing or future stamp counts as now, so a hold never ends early.
Clock::time_point FromKernelTime(uint64_t ns)
{
    const Clock::time_point now = Clock::now();
    if (ns == 0) {
        return now;
    }
    const Clock::time_point stamp(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
    return std::min(stamp, now);
}

uint64_t MonotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

ProcessLedger::Sighting SightingOf(const ProcsMessage::procInfo& info)
{
    ProcessLedger::Sighting seen;
    seen.pid = info.pid;
    seen.startTime = info.auxValue;
    seen.program = ProcessReader::ProgramOf(info.processPath);
    return seen;
}

// The record of a process that could not be read (it has gone, or it is an
// exit): the pid, and the parent where known.
std::shared_ptr<ProcsMessage::procInfo> MinimalRecord(int pid, int32_t parent)
{
    auto info = std::make_shared<ProcsMessage::procInfo>();
    info->pid = pid;
    info->auxId = parent > 0 ? static_cast<uint32_t>(parent) : 0;
    return info;
}

}  // namespace

ProcessTracker::ProcessTracker(Sink& sink, std::chrono::milliseconds forkHold) : sink_(sink), hold_(forkHold)
{
}

bool ProcessTracker::Seed()
{
    ledger_.Clear();
    if (!ProcessReader::Scan(scan_)) {
        return false;
    }
    for (const ProcessLedger::Sighting& seen : scan_) {
        ledger_.Note(seen.pid, seen.startTime, seen.program, false);
    }
    return true;
}

void ProcessTracker::OnEvent(const ProcEvent& event)
{
    // What happened before the last scan started is in that scan; what
    // happened while it ran may be.
    const uint64_t stamp = event.timestampNs;
    if (stamp != 0 && stamp < scanStartNs_) {
        return;
    }
    const bool racingScan = stamp != 0 && stamp <= scanEndNs_;
    if (event.type == ProcEvent::Type::Exit) {
        OnExit(event, racingScan);
        return;
    }
    // A new thread is no new process, and an exec always comes from the
    // group's main thread (one from another thread takes over its pid). A
    // thread's start still tells that the main thread's exit alone no longer
    // ends the group.
    if (event.pid != event.tgid) {
        if (event.type == ProcEvent::Type::Fork) {
            ledger_.OnThreadStart(event.tgid);
        }
        return;
    }
    // Holds that ended before this event are due first, so that kinds keep
    // the order of the kernel's time line.
    ExpireBefore(FromKernelTime(stamp));
    if (event.type == ProcEvent::Type::Comm) {
        OnComm(event);
        return;
    }
    endedByScan_.erase(event.pid);
    if (event.type == ProcEvent::Type::Fork) {
        hold_.OnFork(event.pid, event.parentTgid, FromKernelTime(stamp));
        return;
    }
    hold_.Drop(event.pid);
    ledger_.OnExec(event.pid);
    Announce(event.pid, kProcsEventExec, 0, racingScan);
}

void ProcessTracker::OnExit(const ProcEvent& event, bool racingScan)
{
    const int tgid = event.tgid;
    if (event.pid == tgid) {
        ExpireBefore(FromKernelTime(event.timestampNs));
        // The scan found it gone and has delivered its exit already.
        if (racingScan && endedByScan_.erase(tgid) > 0) {
            return;
        }
    }
    // A group read with one thread that has started none since ends with
    // its main thread: the look would only confirm it.
    if (event.pid == tgid && ledger_.EndsWithMainThread(tgid)) {
        hold_.Drop(tgid);
        DeliverExit(tgid, event.parentTgid);
        return;
    }
    // The kernel reports every thread's exit. The process ends with its last
    // thread, which is looked for in /proc only when the main thread exits
    // and, after that, when the threads it left have exited.
    if (!ledger_.ExitNeedsLook(event.pid, tgid)) {
        return;
    }
    ProcessLedger::Sighting seen;
    const bool readable = ProcessReader::Look(tgid, false, seen);
    if (!ledger_.GroupEnded(tgid, readable, seen)) {
        return;
    }
    hold_.Drop(tgid);
    DeliverExit(tgid, event.parentTgid);
}

void ProcessTracker::OnComm(const ProcEvent& event)
{
    // Only a process whose creation was delivered has a record to follow; a
    // held one is read after its hold, under its name by then.
    const ProcessLedger::Entry* entry = ledger_.Find(event.pid);
    if (entry == nullptr || !entry->announced || !sink_.Wants(kProcsEventComm)) {
        return;
    }
    const uint64_t startTime = entry->startTime;
    Info info = ProcessReader::Read(event.pid, sink_.WantsFullRecord());
    if (info && info->auxValue != startTime) {
        // Another process holds the pid now; the exit of the renamed one
        // is on its way.
        return;
    }
    if (!info) {
        info = MinimalRecord(event.pid, 0);
        info->auxValue = startTime;
    }
    // The event's name, not the one read: a later rename has an event of
    // its own.
    info->commName.assign(event.comm.data(), ::strnlen(event.comm.data(), event.comm.size()));
    sink_.Deliver(event.pid, kProcsEventComm, info);
}

void ProcessTracker::ExpireHolds(Clock::time_point now)
{
    ExpireBefore(now);
}

void ProcessTracker::ExpireBefore(Clock::time_point now)
{
    expired_.clear();
    hold_.Expire(now, expired_);
    for (const ForkHold::Fork& fork : expired_) {
        Announce(fork.pid, kProcsEventFork, fork.parent, false);
    }
}

void ProcessTracker::Announce(int pid, unsigned int kind, int32_t parent, bool racingScan)
{
    Info info;
    ProcessLedger::Sighting seen;
    bool readable = false;
    const bool wanted = sink_.Wants(kind);
    if (wanted) {
        info = ProcessReader::Read(pid, sink_.WantsFullRecord(), &seen.threads);
        if (info) {
            const uint32_t threads = seen.threads;
            seen = SightingOf(*info);
            seen.threads = threads;
            readable = true;
        }
    } else {
        readable = ProcessReader::Look(pid, true, seen);
    }
    if (readable) {
        // A scan that ran while the process started (or executed its
        // program) has delivered it already.
        const ProcessLedger::Entry* entry = ledger_.Find(pid);
        if (entry != nullptr && entry->announced && entry->startTime == seen.startTime &&
            (kind == kProcsEventFork || (racingScan && entry->program == seen.program))) {
            return;
        }
        ledger_.Note(pid, seen.startTime, seen.program, true, seen.threads);
    }
    if (!wanted) {
        return;
    }
    // A process that vanished before it could be read is still reported, so
    // that no event is lost; its exit follows.
    sink_.Deliver(pid, kind, info ? info : MinimalRecord(pid, parent));
}

void ProcessTracker::AnnounceSeen(const ProcessLedger::Sighting& seen)
{
    const bool wanted = sink_.Wants(kProcsEventExec);
    uint32_t threads = seen.threads;
    Info info = wanted ? ProcessReader::Read(seen.pid, sink_.WantsFullRecord(), &threads) : nullptr;
    const ProcessLedger::Sighting current = info ? SightingOf(*info) : seen;
    ledger_.Note(seen.pid, current.startTime, current.program, true, threads);
    if (wanted) {
        sink_.Deliver(seen.pid, kProcsEventExec, info ? info : MinimalRecord(seen.pid, 0));
    }
}

void ProcessTracker::DeliverExit(int pid, int32_t parent)
{
    ledger_.Forget(pid);
    if (sink_.Wants(kProcsEventExit)) {
        sink_.Deliver(pid, kProcsEventExit, MinimalRecord(pid, parent));
    }
}

ProcessTracker::ScanCounts ProcessTracker::Resync()
{
    ScanCounts counts;
    const uint64_t startNs = MonotonicNs();
    if (!ProcessReader::Scan(scan_)) {
        return counts;
    }
    counts.scanned = true;
    hold_.Clear();
    scanStartNs_ = startNs;
    ledger_.Compare(scan_, difference_);
    endedByScan_.clear();
    // Exits first: a reused pid is one exit and one new process.
    for (int pid : difference_.ended) {
        endedByScan_.insert(pid);
        DeliverExit(pid, 0);
    }
    for (const ProcessLedger::Sighting& seen : difference_.created) {
        AnnounceSeen(seen);
    }
    for (const ProcessLedger::Sighting& seen : difference_.replaced) {
        AnnounceSeen(seen);
    }
    counts.ended = difference_.ended.size();
    counts.created = difference_.created.size();
    counts.replaced = difference_.replaced.size();
    scanEndNs_ = MonotonicNs();
    return counts;
}

}  // namespace Engine
