#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/Task.h"

namespace Engine {

// "procs_real_task": turns the kernel's process events into ProcsMessage
// deliveries to the tasks registered for each kind. Falls back to scanning
// /proc at a fixed interval when the kernel's process-events connector cannot
// be opened (not root). Implementation details live in the source.
//
// Kinds: 1 a process executed a program, 2 a new process that did not execute
// one within the fork hold, 3 a process ended (its last thread exited; the
// main thread's exit alone is not the end while other threads run), 4 a
// process whose creation was delivered changed its command name (from the
// connector only; the record carries its pid, start time and new name; a
// thread's rename is not one).
// An exec from a thread other than the main one is one kind 1 and no kind 3.
//
// When the kernel drops events because the receive buffer is full, the task
// compares a fresh /proc scan with what it has delivered and delivers the
// difference (kind 3 for what has gone or whose pid now has another start
// time, kind 1 for what is new or runs another program), with one warning
// line giving the counts. Scans are at least kResyncSpacingMs apart.
//
// Task type TASK_TYPE_COLLECTOR with a queue limit of 1024: its own thread
// only handles the register and unregister messages (and sleeps while none
// come); the events are read and delivered by a reader thread ("procs_events")
// the task starts in Init and stops in UnInit.
class ProcsRealTask : public Framework::Task {
public:
    // A new process is reported as kind 2 when it has not executed a program
    // within this many milliseconds.
    static constexpr int kForkHoldMs = 20;
    // Interval of the /proc scan that stands in for the connector.
    static constexpr int kProcScanIntervalMs = 100;
    // Least time from the end of one resynchronising scan to the next.
    static constexpr int kResyncSpacingMs = 1000;
    // Receive buffer of the connector's socket, unless set otherwise (large
    // enough to absorb a burst of tens of thousands of events).
    static constexpr int kDefaultReceiveBufferBytes = 32 * 1024 * 1024;
    // The application configuration's key for the receive buffer size in
    // bytes (a positive integer), read when the task starts; the setter below
    // takes precedence.
    static constexpr const char* kReceiveBufferKey = "process_collect.receive_buffer_bytes";

    ProcsRealTask();
    // forceProcScan: skip the connector and scan /proc (for tests of the
    // fallback path on machines where the connector works).
    explicit ProcsRealTask(bool forceProcScan);
    ~ProcsRealTask() override;

    int Init() override;
    int UnInit() override;
    // Handles register and unregister messages (the framework's pass, which
    // waits for them without a time-out).
    int Run() override;

    // fullRecord false: the task needs the attribution members only (the
    // record's uid stays 0 and its cmdline empty unless another task takes
    // full records). hostCommands given: events of kind for processes
    // outside every container reach task only for a record with a program
    // path and one of these command names (see ProcsRegistMessage).
    // Registering again replaces both choices.
    void Register(unsigned int kind, Framework::Task* task, bool fullRecord = true,
                  const std::optional<std::vector<std::string>>& hostCommands = std::nullopt);
    void Unregister(unsigned int kind, Framework::Task* task);

    // The receive buffer to ask for, in bytes, when the task next starts
    // (Init); 0 or less returns to the configured or default size. The kernel
    // raises a value below its minimum and, without privileges, caps it at
    // net.core.rmem_max.
    void SetReceiveBufferBytes(int bytes);
    // The receive buffer the kernel granted (it doubles the value asked for);
    // 0 while the connector is not open.
    int ReceiveBufferBytes() const;

    // While held, the reader leaves the connector's socket unread: events
    // pile up in the receive buffer and, once it is full, the kernel drops
    // them, which the next read after the release reports as an overrun.
    // Lets a test provoke an overrun however fast the reader is; the stop
    // still ends a held reader at once.
    void HoldReading(bool held);

    // How often the kernel reported lost events (a full receive buffer)
    // since the task was made, each made good by a /proc scan; 0 while the
    // /proc scan is the source. Safe on any thread.
    std::uint64_t OverrunCount() const;

    // True once events are being collected (connector subscribed, or the
    // first /proc scan taken); events before that moment are not seen.
    bool IsListening() const;
    // True when the /proc scan is the event source.
    bool UsesProcScan() const;
    bool IsRegistered(unsigned int kind, const Framework::Task* task) const;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace Engine
