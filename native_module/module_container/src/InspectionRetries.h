#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process_collect/ProcsMessage.h"

namespace Engine {

// Containers whose inspection failed while processes of theirs ran, kept with
// those process records until they can be inspected. The collection task
// owns the set and uses it on its own thread only; nothing here is locked.
//
// Each container has a schedule driven by the time the caller passes in:
// the first attempt is due kFirstDelayMs after it was remembered, and each
// failed attempt doubles the delay up to kMaxDelayMs, except one the engine
// client held back without asking the engine.
// A container leaves the set when the caller forgets it (the inspection
// succeeded, or the engine said it is gone), or when none of its remembered
// processes is alive any more (the same pid with the same start time). A
// container remembered without any process (the engine listed it as running,
// no process of it is known) is kept until the caller forgets it.
//
// The set is bounded: at most kMaxContainers containers with at most
// kMaxProcessesPerContainer processes each. A container that finds the set
// full is not remembered; one warning says so each time the set fills up.
// Such a container keeps a back-off of its own all the same (HoldBack, at
// most kMaxHeldBack of them): until it is due, its processes are given up
// without asking the engine, so that a container that keeps failing costs
// no more requests than its schedule. Entering the set later, it keeps the
// delay it had.
//
// An attempt asked of the engine's worker (Asked) is under way until Failed
// or Forget: it is not due again meanwhile.
class InspectionRetries {
public:
    static constexpr std::size_t kMaxContainers = 64;
    static constexpr std::size_t kMaxProcessesPerContainer = 8;
    // The schedule: the first delay, doubled after each failed attempt,
    // capped at the collection task's refresh cycle.
    static constexpr int64_t kFirstDelayMs = 1000;
    static constexpr int64_t kMaxDelayMs = 30000;
    // The most containers kept on a back-off outside the full set; past it
    // the one due first is forgotten.
    static constexpr std::size_t kMaxHeldBack = 1024;

    using Process = std::shared_ptr<const ProcsMessage::procInfo>;
    // Whether the process with this pid and start time (clock ticks) still
    // runs; false also when its pid now belongs to another process.
    using Liveness = std::function<bool(int32_t pid, uint64_t startTime)>;

    enum class Admission {
        Remembered,  // the container is new to the set; its first attempt is scheduled
        Joined,      // the container was in the set already; its schedule is unchanged
        Full,        // the set holds kMaxContainers containers; nothing was remembered
    };

    // An empty set that asks alive whether a remembered process still runs
    // (by default SDK::ProcessUtils::IsSameProcessAlive).
    explicit InspectionRetries(Liveness alive = Liveness());

    // Remembers containerId with process (null when no process of it is
    // known), first attempt due at nowMs + kFirstDelayMs. A container in the
    // set already keeps its schedule and gains the process: a record of the
    // same pid is replaced, and a container holding
    // kMaxProcessesPerContainer living processes takes no more. A full set
    // first drops the containers none of whose processes is alive.
    Admission Remember(const std::string& containerId, Process process, int64_t nowMs);

    // True while containerId is in the set.
    bool Contains(const std::string& containerId) const;

    // The containers whose attempt is due at nowMs, earliest due first (ties
    // in id order). Each due container's dead processes are dropped first,
    // and a container left with none of the processes it had leaves the set
    // with a debug line instead of being returned.
    std::vector<std::string> Due(int64_t nowMs);

    // An attempt for containerId failed at nowMs: the delay doubles, up to
    // kMaxDelayMs, unless the client held the request back (heldBack: the
    // object is in the client's own back-off, so the engine was not asked);
    // the next attempt is due that delay after nowMs. Nothing happens for a
    // container not in the set.
    void Failed(const std::string& containerId, int64_t nowMs, bool heldBack);

    // Removes containerId from the set and gives back its remembered
    // processes that are still alive, in pid order; empty for a container
    // not in the set.
    std::vector<Process> Forget(const std::string& containerId);

    // An attempt for containerId was handed to the engine's worker: it is
    // not due again until Failed or Forget. Nothing for a container not in
    // the set.
    void Asked(const std::string& containerId);
    // True while an attempt for containerId is under way (Asked).
    bool IsAsked(const std::string& containerId) const;

    // An inspection of containerId, which found the set full, failed at
    // nowMs: it is held back for its delay (kFirstDelayMs the first time,
    // doubled at each later failure up to kMaxDelayMs).
    void HoldBack(const std::string& containerId, int64_t nowMs);
    // True while containerId, outside the set, is held back at nowMs.
    bool HeldBack(const std::string& containerId, int64_t nowMs) const;

    // The time the next attempt for containerId is due; -1 when it is not in
    // the set.
    int64_t DueMs(const std::string& containerId) const;
    // The earliest time at which Due returns a container (or drops one whose
    // processes have ended); attempts under way do not count; -1 when there
    // is none.
    int64_t NextDueMs() const;
    // The remembered processes of containerId (dead ones included until the
    // next Due or Forget drops them); empty when it is not in the set.
    std::vector<Process> Processes(const std::string& containerId) const;
    std::size_t Size() const { return entries_.size(); }

private:
    struct Entry {
        std::vector<Process> processes;
        int64_t dueMs = 0;
        int64_t delayMs = kFirstDelayMs;
        // Some process was remembered for this container at some time; once
        // all of them have ended the container is not retried any more.
        bool hadProcess = false;
        // An attempt is under way on the engine's worker.
        bool asked = false;
    };
    // The back-off of a container that found the set full.
    struct Held {
        int64_t dueMs = 0;
        int64_t delayMs = kFirstDelayMs;
    };

    // Whether the remembered process still runs (its pid and start time).
    bool Alive(const Process& process) const;
    // Drops the processes that have ended.
    void DropDead(std::vector<Process>& processes) const;
    // Drops the entry's processes that have ended; true when the entry is
    // to be retried still (a living process, or none ever known).
    bool KeepAlive(Entry& entry) const;
    // Erases the entry at it, with a debug line, when KeepAlive says it is
    // not to be retried any more, and moves it to the next entry; false,
    // it unchanged, otherwise.
    bool EraseIfEnded(std::map<std::string, Entry>::iterator& it);
    // Adds process to entry under the per-container bound.
    void Join(Entry& entry, const Process& process) const;
    // Drops every container none of whose processes is alive, but those
    // with an attempt under way.
    void DropEnded();

    Liveness alive_;
    std::map<std::string, Entry> entries_;
    // Containers held back outside the full set (at most kMaxHeldBack).
    std::map<std::string, Held> held_;
    // The set has been found full and said so; cleared when a container
    // leaves it.
    bool fullLogged_ = false;
};

}  // namespace Engine
