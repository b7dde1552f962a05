#include "process_collect/ProcsRealTask.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Util/LayeredConfiguration.h>

#include "CollectLog.h"
#include "ProcConnector.h"
#include "ProcessTracker.h"
#include "UniqueFd.h"
#include "framework/Engine.h"
#include "process_collect/ProcsMessage.h"
#include "process_collect/StartFilter.h"
#include "sdk/StrUtils.h"

namespace Engine {

namespace {

using Clock = std::chrono::steady_clock;

// At most this many queued datagrams are dropped before a resynchronising
// scan (a full default buffer holds fewer), so that a storm of events cannot
// keep the reader from scanning.
constexpr std::size_t kMaxDiscardedDatagrams = 1 << 20;
// The reader thread's name, as tools like top -H show it.
constexpr const char* kReaderThreadName = "procs_events";
// After a read that found events, the reader lets the next ones gather this
// long before it looks again: a host that starts processes one by one would
// otherwise cost a wait, a wake-up and a hand-off per event. Holds and
// resyncs that fall due sooner cut the pause short.
constexpr int kGatherMs = 20;
// Deliveries are handed to their tasks in batches of at most this many (one
// wake-up each), and at the latest before the reader waits.
constexpr std::size_t kBatchLimit = 512;

int MillisecondsUntil(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Rounded up, so that the wake-up never comes before the deadline, and
    // capped at what poll takes.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, std::numeric_limits<int>::max()));
}

std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b)
{
    if (!a) {
        return b;
    }
    if (!b) {
        return a;
    }
    return std::min(*a, *b);
}

}  // namespace

struct ProcsRealTask::Impl : ProcessTracker::Sink {
    Impl(ProcsRealTask& ownerTask, bool force) : owner(ownerTask), forceProcScan(force) {}

    void Start();
    void Stop();

    void ReaderMain();
    bool RunConnector(ProcessTracker& tracker);
    void RunProcScan(ProcessTracker& tracker, bool seeded);
    // Waits for the wake descriptor and, when given, fd; false once stopped.
    bool Wait(int fd, int timeoutMs, bool& fdReady);
    int ReceiveBufferSetting() const;

    bool Wants(unsigned int kind) const override;
    bool WantsFullRecord() const override;
    void Deliver(int pid, unsigned int kind, const std::shared_ptr<ProcsMessage::procInfo>& info) override;
    // Hands what Deliver gathered to the tasks registered now, in order, one
    // batch (and one wake-up) per task.
    void Flush();
    // Under registryMutex.
    void SetFullRecord(unsigned int kind, Framework::Task* task, bool on);

    struct Outgoing {
        int pid;
        unsigned int kind;
        std::shared_ptr<ProcsMessage::procInfo> info;
    };
    // Under registryMutex: whether out reaches task; notes it in the
    // task's filter.
    bool Takes(Framework::Task* task, const Outgoing& out);
    // Reader thread only.
    std::vector<Outgoing> outbox;
    std::vector<std::pair<Framework::Task*, std::vector<Framework::Message*>>> batches;

    ProcsRealTask& owner;
    const bool forceProcScan;

    mutable std::mutex registryMutex;
    std::map<unsigned int, std::vector<Framework::Task*>> registry;
    // Tasks registered for full records, with the kinds they took them for.
    std::map<Framework::Task*, std::vector<unsigned int>> fullRecords;
    // The kinds each task registered with host command names, and per such
    // task what it is handed of host processes (its starts, and the exits
    // that follow them); a task not here takes every event of its kinds.
    std::set<std::pair<unsigned int, Framework::Task*>> filteredKinds;
    std::map<Framework::Task*, StartFilter> startFilters;
    // Under registryMutex.
    void SetHostCommands(unsigned int kind, Framework::Task* task,
                         const std::optional<std::vector<std::string>>& hostCommands);

    std::thread reader;
    UniqueFd wake;
    std::atomic<bool> stopping{false};
    std::atomic<bool> listening{false};
    std::atomic<bool> procScan{false};
    std::atomic<bool> readingHeld{false};
    std::atomic<int> requestedBufferBytes{0};
    std::atomic<int> grantedBufferBytes{0};
    std::atomic<std::uint64_t> overrunsTotal{0};
};

void ProcsRealTask::Impl::Start()
{
    if (reader.joinable()) {
        return;
    }
    wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.Valid()) {
        CollectLog::Get().error("process events: cannot create the wake descriptor, no events will be collected");
        return;
    }
    stopping = false;
    try {
        reader = std::thread([this] { ReaderMain(); });
    } catch (const std::exception& e) {
        CollectLog::Get().error(std::string("process events: cannot start the reader thread: ") + e.what());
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
    grantedBufferBytes = 0;
}

bool ProcsRealTask::Impl::Wait(int fd, int timeoutMs, bool& fdReady)
{
    pollfd fds[2] = {{wake.Get(), POLLIN, 0}, {fd, POLLIN, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, timeoutMs);
    fdReady = ready > 0 && count == 2 && (fds[1].revents & (POLLIN | POLLERR)) != 0;
    return !stopping && !(ready > 0 && (fds[0].revents & POLLIN) != 0);
}

int ProcsRealTask::Impl::ReceiveBufferSetting() const
{
    const int requested = requestedBufferBytes;
    if (requested > 0) {
        return requested;
    }
    Framework::Engine* engine = Framework::Engine::Instance();
    if (engine == nullptr) {
        return kDefaultReceiveBufferBytes;
    }
    try {
        if (engine->config().has(kReceiveBufferKey)) {
            // Whole decimal numbers only, as every setting of the host.
            const std::string text = engine->config().getString(kReceiveBufferKey);
            unsigned long long configured = 0;
            if (SDK::StrUtils::ParseWholeNumber(text, 1, std::numeric_limits<int>::max(), configured)) {
                return static_cast<int>(configured);
            }
            CollectLog::Get().warning(std::string("process events: ") + kReceiveBufferKey + " = \"" + text +
                                      "\" refused: not a whole number from 1 to " +
                                      std::to_string(std::numeric_limits<int>::max()) + "; using " +
                                      std::to_string(kDefaultReceiveBufferBytes) + " bytes");
        }
    } catch (const Poco::Exception& e) {
        CollectLog::Get().warning(std::string("process events: ") + kReceiveBufferKey + " cannot be read (" +
                                  e.displayText() + "), using " + std::to_string(kDefaultReceiveBufferBytes) +
                                  " bytes");
    }
    return kDefaultReceiveBufferBytes;
}

void ProcsRealTask::Impl::ReaderMain()
{
    ::pthread_setname_np(::pthread_self(), kReaderThreadName);
    try {
        ProcessTracker tracker(*this, std::chrono::milliseconds(kForkHoldMs));
        if (!forceProcScan && RunConnector(tracker)) {
            return;
        }
        RunProcScan(tracker, !forceProcScan && listening);
    } catch (const std::exception& e) {
        CollectLog::Get().error(std::string("process events: reader stopped: ") + e.what());
    } catch (...) {
        CollectLog::Get().error("process events: reader stopped by an unknown exception");
    }
}

bool ProcsRealTask::Impl::RunConnector(ProcessTracker& tracker)
{
    ProcConnector connector;
    std::string reason;
    if (connector.Open(ReceiveBufferSetting(), reason) != 0) {
        CollectLog::Get().warning("process events connector unavailable (" + reason + "): scanning /proc every " +
                                  std::to_string(kProcScanIntervalMs) + " ms instead");
        return false;
    }
    grantedBufferBytes = connector.ReceiveBufferBytes();
    CollectLog::Get().information("process events connector subscribed, receive buffer " +
                                  std::to_string(grantedBufferBytes.load()) + " bytes");
    // Subscribed first, then the first look: a process that starts or ends
    // in between shows in both, and the ledger makes that harmless.
    if (!tracker.Seed()) {
        CollectLog::Get().warning(
            "process events: /proc cannot be scanned; events lost later cannot be made good "
            "for processes that run now");
    }
    listening = true;

    std::vector<ProcEvent> events;
    std::optional<Clock::time_point> resyncDue;
    std::optional<Clock::time_point> lastResyncEnd;
    uint64_t overruns = 0;
    auto resyncIsDue = [&resyncDue] { return resyncDue && Clock::now() >= *resyncDue; };
    bool gather = false;
    while (true) {
        bool readable = false;
        Flush();
        if (gather) {
            // Only the stop ends this pause early; the socket is read after it.
            gather = false;
            const auto due = Earliest(tracker.NextHoldDeadline(), resyncDue);
            const int pause = due ? std::min(kGatherMs, MillisecondsUntil(*due)) : kGatherMs;
            if (pause > 0 && !Wait(-1, pause, readable)) {
                return true;
            }
        }
        if (readingHeld) {
            // Only the stop or the release ends the hold; nothing is read.
            constexpr int kHeldCheckMs = 5;
            if (!Wait(-1, kHeldCheckMs, readable)) {
                return true;
            }
            continue;
        }
        const auto deadline = Earliest(tracker.NextHoldDeadline(), resyncDue);
        if (!Wait(connector.Fd(), deadline ? MillisecondsUntil(*deadline) : -1, readable)) {
            return true;
        }
        // Drain the socket before expiring holds: an exec still queued there
        // must cancel its fork's hold even when the reader runs late.
        while (readable && !stopping && !resyncIsDue()) {
            events.clear();
            const ProcConnector::ReadStatus status = connector.ReadOnce(events);
            for (const ProcEvent& event : events) {
                tracker.OnEvent(event);
            }
            if (outbox.size() >= kBatchLimit) {
                Flush();
            }
            if (status == ProcConnector::ReadStatus::Empty) {
                break;
            }
            gather = true;
            if (status == ProcConnector::ReadStatus::Overrun) {
                ++overruns;
                overrunsTotal.fetch_add(1, std::memory_order_relaxed);
                if (!resyncDue) {
                    const auto now = Clock::now();
                    resyncDue = lastResyncEnd
                                    ? std::max(now, *lastResyncEnd + std::chrono::milliseconds(kResyncSpacingMs))
                                    : now;
                }
            } else if (status == ProcConnector::ReadStatus::Failed) {
                // A socket that keeps failing would make poll spin; the scan
                // keeps events coming instead.
                CollectLog::Get().error("process events: receive failed (" + connector.LastErrorText() +
                                        "): scanning /proc every " + std::to_string(kProcScanIntervalMs) +
                                        " ms instead");
                return false;
            }
        }
        if (resyncIsDue() && !stopping) {
            // What is still queued is older than the scan, which supersedes it.
            const std::size_t dropped = connector.Discard(kMaxDiscardedDatagrams);
            const ProcessTracker::ScanCounts counts = tracker.Resync();
            lastResyncEnd = Clock::now();
            if (!counts.scanned) {
                // Tried again after the spacing; events go on meanwhile.
                resyncDue = *lastResyncEnd + std::chrono::milliseconds(kResyncSpacingMs);
                CollectLog::Get().error(
                    "process events lost (receive buffer overrun) and /proc cannot be scanned: "
                    "trying again in " +
                    std::to_string(kResyncSpacingMs) + " ms");
                continue;
            }
            resyncDue.reset();
            CollectLog::Get().warning("process events lost (receive buffer overrun, " + std::to_string(overruns) +
                                      " times): resynced from /proc: " + std::to_string(counts.ended) + " ended, " +
                                      std::to_string(counts.created) + " new, " + std::to_string(counts.replaced) +
                                      " running another program; " + std::to_string(dropped) +
                                      " queued messages superseded, " + std::to_string(tracker.Known()) +
                                      " processes known");
            overruns = 0;
        }
        tracker.ExpireHolds(Clock::now());
    }
}

void ProcsRealTask::Impl::RunProcScan(ProcessTracker& tracker, bool seeded)
{
    procScan = true;
    bool lastScanWorked = true;
    // Coming from the connector, the first scan delivers what changed since
    // its last event; otherwise it only learns what runs.
    bool scanned = seeded ? tracker.Resync().scanned : tracker.Seed();
    listening = true;
    bool unused = false;
    while (true) {
        // One line when scanning starts failing, one when it works again.
        if (scanned != lastScanWorked) {
            lastScanWorked = scanned;
            if (scanned) {
                CollectLog::Get().information("process events: /proc can be scanned again");
            } else {
                CollectLog::Get().error("process events: /proc cannot be scanned; trying again every " +
                                        std::to_string(kProcScanIntervalMs) + " ms");
            }
        }
        Flush();
        if (!Wait(-1, kProcScanIntervalMs, unused)) {
            return;
        }
        scanned = tracker.Resync().scanned;
    }
}

bool ProcsRealTask::Impl::WantsFullRecord() const
{
    std::lock_guard<std::mutex> lock(registryMutex);
    return !fullRecords.empty();
}

bool ProcsRealTask::Impl::Wants(unsigned int kind) const
{
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = registry.find(kind);
    return it != registry.end() && !it->second.empty();
}

void ProcsRealTask::Impl::Deliver(int pid, unsigned int kind, const std::shared_ptr<ProcsMessage::procInfo>& info)
{
    outbox.push_back(Outgoing{pid, kind, info});
}

void ProcsRealTask::Impl::Flush()
{
    if (outbox.empty()) {
        return;
    }
    // Sent under the lock, so that no event reaches a task after its
    // unregistration has been handled.
    std::lock_guard<std::mutex> lock(registryMutex);
    for (const Outgoing& out : outbox) {
        auto it = registry.find(out.kind);
        if (it == registry.end()) {
            continue;
        }
        for (Framework::Task* task : it->second) {
            if (!Takes(task, out)) {
                continue;
            }
            auto batch =
                std::find_if(batches.begin(), batches.end(), [task](const auto& entry) { return entry.first == task; });
            if (batch == batches.end()) {
                batches.emplace_back(task, std::vector<Framework::Message*>());
                batch = std::prev(batches.end());
            }
            batch->second.push_back(new ProcsMessage(out.pid, out.kind, out.info));
        }
    }
    outbox.clear();
    for (auto& [task, messages] : batches) {
        owner.SendAgileMsgs(task, messages);
    }
    batches.clear();
}

bool ProcsRealTask::Impl::Takes(Framework::Task* task, const Outgoing& out)
{
    const auto filter = startFilters.find(task);
    if (filter == startFilters.end()) {
        return true;
    }
    if (out.kind == kProcsEventExit) {
        return filter->second.TakeExit(out.pid);
    }
    if (out.kind != kProcsEventExec && out.kind != kProcsEventFork) {
        return true;
    }
    const bool filtered = filteredKinds.count({out.kind, task}) != 0;
    return filter->second.TakeStart(out.pid, filtered ? out.info.get() : nullptr);
}

void ProcsRealTask::Impl::SetHostCommands(unsigned int kind, Framework::Task* task,
                                          const std::optional<std::vector<std::string>>& hostCommands)
{
    if (hostCommands) {
        filteredKinds.insert({kind, task});
        auto filter = startFilters.find(task);
        if (filter == startFilters.end()) {
            startFilters.emplace(task, StartFilter(*hostCommands));
        } else {
            filter->second.SetHostCommands(*hostCommands);
        }
        return;
    }
    filteredKinds.erase({kind, task});
    const bool anyLeft = std::any_of(filteredKinds.begin(), filteredKinds.end(),
                                     [task](const auto& entry) { return entry.second == task; });
    if (!anyLeft) {
        startFilters.erase(task);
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

void ProcsRealTask::Register(unsigned int kind, Framework::Task* task, bool fullRecord,
                             const std::optional<std::vector<std::string>>& hostCommands)
{
    if (task == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(impl_->registryMutex);
    std::vector<Framework::Task*>& tasks = impl_->registry[kind];
    if (std::find(tasks.begin(), tasks.end(), task) == tasks.end()) {
        tasks.push_back(task);
    }
    impl_->SetFullRecord(kind, task, fullRecord);
    impl_->SetHostCommands(kind, task, hostCommands);
}

void ProcsRealTask::Impl::SetFullRecord(unsigned int kind, Framework::Task* task, bool on)
{
    auto it = fullRecords.find(task);
    if (it == fullRecords.end()) {
        if (on) {
            fullRecords[task].push_back(kind);
        }
        return;
    }
    std::vector<unsigned int>& kinds = it->second;
    kinds.erase(std::remove(kinds.begin(), kinds.end(), kind), kinds.end());
    if (on) {
        kinds.push_back(kind);
    }
    if (kinds.empty()) {
        fullRecords.erase(it);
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
    impl_->SetFullRecord(kind, task, false);
    impl_->SetHostCommands(kind, task, std::nullopt);
}

void ProcsRealTask::SetReceiveBufferBytes(int bytes)
{
    impl_->requestedBufferBytes = bytes;
}

void ProcsRealTask::HoldReading(bool held)
{
    impl_->readingHeld = held;
}

int ProcsRealTask::ReceiveBufferBytes() const
{
    return impl_->grantedBufferBytes;
}

std::uint64_t ProcsRealTask::OverrunCount() const
{
    return impl_->overrunsTotal.load(std::memory_order_relaxed);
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
