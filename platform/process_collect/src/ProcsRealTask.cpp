#include "process_collect/ProcsRealTask.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Logger.h>

#include "ProcConnector.h"
#include "UniqueFd.h"
#include "process_collect/ForkHold.h"
#include "process_collect/ProcessReader.h"
#include "process_collect/ProcsMessage.h"

namespace Engine {

namespace {

Poco::Logger& Log()
{
    return Poco::Logger::get("process_collect");
}

using Clock = std::chrono::steady_clock;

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

int MillisecondsUntil(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Rounded up, so that the wake-up never comes before the deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

struct ProcsRealTask::Impl {
    Impl(ProcsRealTask& ownerTask, bool force) : owner(ownerTask), forceProcScan(force) {}

    void Start();
    void Stop();

    void ReaderMain();
    bool RunConnector();
    void RunProcScan();
    void HandleEvent(const ProcEvent& event, ForkHold& hold);
    void NoteOverrun();
    // Waits for the wake descriptor and, when given, fd; false once stopped.
    bool Wait(int fd, int timeoutMs, bool& fdReady);

    bool HasReceivers(unsigned int kind) const;
    void Report(int pid, unsigned int kind, int32_t parent);

    ProcsRealTask& owner;
    const bool forceProcScan;

    mutable std::mutex registryMutex;
    std::map<unsigned int, std::vector<Framework::Task*>> registry;

    std::thread reader;
    UniqueFd wake;
    std::atomic<bool> stopping{false};
    std::atomic<bool> listening{false};
    std::atomic<bool> procScan{false};

    // Reader thread only.
    uint64_t overruns = 0;
    Clock::time_point lastOverrunLog{};
};

void ProcsRealTask::Impl::Start()
{
    if (reader.joinable()) {
        return;
    }
    wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.Valid()) {
        Log().error("process events: cannot create the wake descriptor, no events will be collected");
        return;
    }
    stopping = false;
    try {
        reader = std::thread([this] { ReaderMain(); });
    } catch (const std::exception& e) {
        Log().error(std::string("process events: cannot start the reader thread: ") + e.what());
    }
}

void ProcsRealTask::Impl::Stop()
{
    if (!reader.joinable()) {
        return;
    }
    stopping = true;
    const uint64_t one = 1;
    if (::write(wake.Get(), &one, sizeof(one)) < 0) {
        // The counter cannot overflow with one write; the flag stops the
        // reader at its next wake-up in any case.
    }
    reader.join();
    listening = false;
}

bool ProcsRealTask::Impl::Wait(int fd, int timeoutMs, bool& fdReady)
{
    pollfd fds[2] = {{wake.Get(), POLLIN, 0}, {fd, POLLIN, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, timeoutMs);
    fdReady = ready > 0 && count == 2 && (fds[1].revents & (POLLIN | POLLERR)) != 0;
    return !stopping && !(ready > 0 && (fds[0].revents & POLLIN) != 0);
}

void ProcsRealTask::Impl::ReaderMain()
{
    try {
        if (!forceProcScan && RunConnector()) {
            return;
        }
        RunProcScan();
    } catch (const std::exception& e) {
        Log().error(std::string("process events: reader stopped: ") + e.what());
    } catch (...) {
        Log().error("process events: reader stopped by an unknown exception");
    }
}

bool ProcsRealTask::Impl::RunConnector()
{
    ProcConnector connector;
    std::string reason;
    if (connector.Open(reason) != 0) {
        Log().warning("process events connector unavailable (" + reason + "): scanning /proc every " +
                      std::to_string(kProcScanIntervalMs) + " ms instead");
        return false;
    }
    Log().information("process events connector subscribed, receive buffer " +
                      std::to_string(connector.ReceiveBufferBytes()) + " bytes");
    listening = true;

    ForkHold hold{std::chrono::milliseconds(kForkHoldMs)};
    std::vector<ProcEvent> events;
    std::vector<ForkHold::Fork> expired;
    while (true) {
        const auto deadline = hold.NextDeadline();
        bool readable = false;
        if (!Wait(connector.Fd(), deadline ? MillisecondsUntil(*deadline) : -1, readable)) {
            return true;
        }
        // Drain the socket before expiring holds: an exec still queued there
        // must cancel its fork's hold even when the reader runs late.
        while (readable && !stopping) {
            events.clear();
            const ProcConnector::ReadStatus status = connector.ReadOnce(events);
            for (const ProcEvent& event : events) {
                HandleEvent(event, hold);
            }
            if (status == ProcConnector::ReadStatus::Empty) {
                break;
            }
            if (status == ProcConnector::ReadStatus::Overrun) {
                NoteOverrun();
            } else if (status == ProcConnector::ReadStatus::Failed) {
                // A socket that keeps failing would make poll spin; the scan
                // keeps events coming instead.
                Log().error("process events: receive failed (" + connector.LastErrorText() +
                            "): scanning /proc every " + std::to_string(kProcScanIntervalMs) + " ms instead");
                return false;
            }
        }
        expired.clear();
        hold.Expire(Clock::now(), expired);
        for (const ForkHold::Fork& fork : expired) {
            Report(fork.pid, kProcsEventFork, fork.parent);
        }
    }
}

void ProcsRealTask::Impl::HandleEvent(const ProcEvent& event, ForkHold& hold)
{
    // Threads come and go inside a process; only processes are reported.
    if (event.pid != event.tgid) {
        return;
    }
    // Holds that ended before this event are due first, so that kinds keep
    // the order of the kernel's time line.
    std::vector<ForkHold::Fork> expired;
    hold.Expire(FromKernelTime(event.timestampNs), expired);
    for (const ForkHold::Fork& fork : expired) {
        Report(fork.pid, kProcsEventFork, fork.parent);
    }
    switch (event.type) {
    case ProcEvent::Type::Fork:
        hold.OnFork(event.pid, event.parentTgid, FromKernelTime(event.timestampNs));
        break;
    case ProcEvent::Type::Exec:
        hold.Drop(event.pid);
        Report(event.pid, kProcsEventExec, 0);
        break;
    case ProcEvent::Type::Exit:
        hold.Drop(event.pid);
        Report(event.pid, kProcsEventExit, event.parentTgid);
        break;
    }
}

void ProcsRealTask::Impl::NoteOverrun()
{
    ++overruns;
    const auto now = Clock::now();
    if (overruns == 1 || now - lastOverrunLog >= std::chrono::seconds(1)) {
        lastOverrunLog = now;
        Log().warning("process events lost: receive buffer overrun (" + std::to_string(overruns) + " so far)");
    }
}

void ProcsRealTask::Impl::RunProcScan()
{
    procScan = true;
    std::vector<int> known = ProcessReader::ListPids();
    listening = true;
    std::vector<int> gone;
    std::vector<int> added;
    bool unused = false;
    while (Wait(-1, kProcScanIntervalMs, unused)) {
        std::vector<int> now = ProcessReader::ListPids();
        gone.clear();
        added.clear();
        std::set_difference(known.begin(), known.end(), now.begin(), now.end(), std::back_inserter(gone));
        std::set_difference(now.begin(), now.end(), known.begin(), known.end(), std::back_inserter(added));
        for (int pid : gone) {
            Report(pid, kProcsEventExit, 0);
        }
        for (int pid : added) {
            Report(pid, kProcsEventExec, 0);
        }
        known.swap(now);
    }
}

bool ProcsRealTask::Impl::HasReceivers(unsigned int kind) const
{
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = registry.find(kind);
    return it != registry.end() && !it->second.empty();
}

// Exit events carry a record with the pid (and parent, when known) alone: the
// process is gone. A new process that vanished before it could be read is
// still reported, with the same minimal record, so that no event is lost.
void ProcsRealTask::Impl::Report(int pid, unsigned int kind, int32_t parent)
{
    if (!HasReceivers(kind)) {
        return;
    }
    std::shared_ptr<ProcsMessage::procInfo> info;
    if (kind != kProcsEventExit) {
        info = ProcessReader::Read(pid);
    }
    if (!info) {
        info = std::make_shared<ProcsMessage::procInfo>();
        info->pid = pid;
        info->auxId = parent > 0 ? static_cast<uint32_t>(parent) : 0;
    }
    // Sent under the lock, so that no event reaches a task after its
    // unregistration has been handled.
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = registry.find(kind);
    if (it == registry.end()) {
        return;
    }
    for (Framework::Task* task : it->second) {
        owner.SendAgileMsg(task, new ProcsMessage(pid, kind, info));
    }
}

ProcsRealTask::ProcsRealTask() : ProcsRealTask(false)
{
}

ProcsRealTask::ProcsRealTask(bool forceProcScan)
    : Task("procs_real_task", "process_collect_feature", Framework::TaskCondition::TASK_TYPE_COLLECTOR, 1024),
      impl_(new Impl(*this, forceProcScan))
{
}

ProcsRealTask::~ProcsRealTask()
{
    impl_->Stop();
    delete impl_;
}

int ProcsRealTask::Init()
{
    impl_->Start();
    return 0;
}

int ProcsRealTask::UnInit()
{
    impl_->Stop();
    return 0;
}

int ProcsRealTask::Run()
{
    return Task::Run();
}

void ProcsRealTask::Register(unsigned int kind, Framework::Task* task)
{
    if (task == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(impl_->registryMutex);
    std::vector<Framework::Task*>& tasks = impl_->registry[kind];
    if (std::find(tasks.begin(), tasks.end(), task) == tasks.end()) {
        tasks.push_back(task);
    }
}

void ProcsRealTask::Unregister(unsigned int kind, Framework::Task* task)
{
    std::lock_guard<std::mutex> lock(impl_->registryMutex);
    auto it = impl_->registry.find(kind);
    if (it == impl_->registry.end()) {
        return;
    }
    it->second.erase(std::remove(it->second.begin(), it->second.end(), task), it->second.end());
}

bool ProcsRealTask::IsListening() const
{
    return impl_->listening;
}

bool ProcsRealTask::UsesProcScan() const
{
    return impl_->procScan;
}

bool ProcsRealTask::IsRegistered(unsigned int kind, const Framework::Task* task) const
{
    std::lock_guard<std::mutex> lock(impl_->registryMutex);
    auto it = impl_->registry.find(kind);
    return it != impl_->registry.end() && std::find(it->second.begin(), it->second.end(), task) != it->second.end();
}

}  // namespace Engine
