#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "ProcConnector.h"
#include "process_collect/ForkHold.h"
#include "process_collect/ProcessLedger.h"
#include "process_collect/ProcsMessage.h"

namespace Engine {

// Turns the kernel's per-thread events, and /proc scans where events were
// lost or are not available, into one stream of process deliveries: kind 1
// when a process executes a program (or turns up in a scan), kind 2 when a new
// process has not executed one within the fork hold, kind 3 when the last
// thread of a process has exited, kind 4 when a process whose creation was
// delivered changes its command name (a thread's rename is not reported).
//
// A ledger of every live process (pid, start time, program) is kept from the
// stream, so that a scan delivers exactly what the stream missed: kind 3 for
// a recorded process that is gone or whose pid now has another start time,
// kind 1 for a process that is new or runs another program. After a scan,
// events stamped before it started are dropped (the scan has superseded them),
// and those stamped while it ran are checked against what it delivered.
//
// Not thread-safe: the reader thread owns it.
class ProcessTracker {
public:
    using Clock = std::chrono::steady_clock;

    // Where deliveries go.
    class Sink {
    public:
        virtual ~Sink() = default;
        // Whether any task takes events of kind; a full record is read only
        // then.
        virtual bool Wants(unsigned int kind) const = 0;
        // Whether any task takes the whole record (uid and command line
        // too); otherwise only what attribution to a container needs is read.
        virtual bool WantsFullRecord() const { return true; }
        virtual void Deliver(int pid, unsigned int kind, const std::shared_ptr<ProcsMessage::procInfo>& info) = 0;
    };

    struct ScanCounts {
        bool scanned = false;      // false: /proc could not be scanned, nothing changed
        std::size_t ended = 0;     // kind 3 delivered
        std::size_t created = 0;   // kind 1 for a process the ledger did not hold
        std::size_t replaced = 0;  // kind 1 for a process that runs another program
    };

    ProcessTracker(Sink& sink, std::chrono::milliseconds forkHold);

    // Records every process now in /proc as known, delivering nothing; false
    // when /proc cannot be scanned (the ledger then starts empty).
    bool Seed();
    // One event from the kernel's process-events connector.
    void OnEvent(const ProcEvent& event);
    // Delivers kind 2 for every new process whose hold has ended by now.
    void ExpireHolds(Clock::time_point now);
    // When the next hold ends; empty when nothing is held.
    std::optional<Clock::time_point> NextHoldDeadline() { return hold_.NextDeadline(); }
    // Compares a fresh /proc scan with the ledger and delivers the
    // difference; pending holds are dropped (the scan reports those processes
    // as kind 1 where they still live). When /proc cannot be scanned nothing
    // changes (scanned false).
    ScanCounts Resync();

    // Processes in the ledger.
    std::size_t Known() const { return ledger_.Size(); }
    // CLOCK_MONOTONIC nanoseconds of the last successful scan's start and
    // end (0 before the first): events stamped before the start are dropped,
    // those stamped up to the end are checked against what the scan
    // delivered.
    uint64_t LastScanStartNs() const { return scanStartNs_; }
    uint64_t LastScanEndNs() const { return scanEndNs_; }

private:
    using Info = std::shared_ptr<ProcsMessage::procInfo>;

    void OnExit(const ProcEvent& event, bool racingScan);
    // A process renamed itself: kind 4 for one whose creation was delivered.
    void OnComm(const ProcEvent& event);
    // Delivers kind (1 or 2) for pid after reading it, and records it.
    void Announce(int pid, unsigned int kind, int32_t parent, bool racingScan);
    void AnnounceSeen(const ProcessLedger::Sighting& seen);
    void DeliverExit(int pid, int32_t parent);
    void ExpireBefore(Clock::time_point now);

    Sink& sink_;
    ForkHold hold_;
    ProcessLedger ledger_;
    ProcessLedger::Difference difference_;
    std::vector<ProcessLedger::Sighting> scan_;
    std::vector<ForkHold::Fork> expired_;
    // CLOCK_MONOTONIC nanoseconds of the last scan's start and end (0: no
    // scan yet), and the pids it delivered kind 3 for.
    uint64_t scanStartNs_ = 0;
    uint64_t scanEndNs_ = 0;
    std::unordered_set<int> endedByScan_;
};

}  // namespace Engine
