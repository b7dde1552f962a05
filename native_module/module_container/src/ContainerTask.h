#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "AbstractMessageReceiver.h"
#include "ContainerCache.h"
#include "ContainerMessages.h"
#include "ContainerMetaInfo.h"
#include "ContainerProcInfo.h"
#include "EngineEventReader.h"
#include "HandBackMessage.h"
#include "InspectionRetrier.h"
#include "InspectionWorker.h"
#include "ModuleCounters.h"
#include "ModuleSettings.h"
#include "ProcessTable.h"
#include "TaskRuntimes.h"
#include "WaitingProcesses.h"
#include "framework/Task.h"
#include "process_collect/ProcsMessage.h"

namespace Engine {

namespace PathRules {
struct HostLocation;
}

// "container_collect_task": drives the module. Its main loop runs a cycle
// every 30 s: it refreshes the cache, reports whether the host runs Docker
// when the report rule says so (ReportDue) and sweeps ended processes; in
// between it handles subscriptions, process events and hand-backs on
// its own thread, and answers queries from other threads.
//
// The operations are implemented by concern: ContainerTaskCycle.cpp (life,
// main loop, report, subscriptions, start of collection),
// ContainerTaskIntake.cpp (process events, attribution, initial scan,
// postponement), ContainerTaskInspections.cpp (records asked of the engines'
// workers, the processes that wait for them), ContainerTaskRefresh.cpp (the
// refresh asked of the workers), ContainerTaskProcessTable.cpp (hand-backs and the replay of
// the ProcessTable to a new subscriber), ContainerTaskQueries.cpp (the four queries),
// ContainerTaskEngineEvents.cpp (the engine's event stream) and
// ContainerTaskStats.cpp (settings and the module's counters).
class ContainerTask : public Framework::Task,
                      public AbstractMessageReceiver,
                      public AbstructMessage<ContainerRegisterMessage>::Receiver,
                      public AbstructMessage<ContainerProcMessage>::Receiver,
                      public AbstructMessage<HandBackMessage>::Receiver,
                      public ContainerMetaInfo {
public:
    // A pass runs a cycle when more than this has passed since the last one.
    static constexpr int64_t kCycleMs = 30000;
    // A pass waits for messages until its next timed work is due (see
    // NextDueMs), never longer than this: the wait right after a cycle. The
    // most messages a pass dispatches.
    static constexpr int64_t kLongestWaitMs = kCycleMs + 1;
    static constexpr int kBatch = 128;
    // The report goes out in every cycle whose counter is a multiple of
    // this, and while Docker is unreachable also in every cycle up to
    // kLastEagerReportCycle.
    static constexpr int32_t kReportEvery = 20;
    static constexpr int32_t kLastEagerReportCycle = 19;

    // Names the task "container_collect_task" (feature
    // "container_collect_feature", a collector, queue limit 1024) and notes
    // the agent's own process id.
    ContainerTask();
    // Sends and withdraws nothing; that is UnInit's work.
    ~ContainerTask() override;

    // Logs "container_collect_task init" and applies the module's settings
    // from the application's configuration (ModuleSettings); collection
    // starts only with the first subscription. The framework's result.
    int Init() override;
    // Withdraws the registrations for process events of all three kinds from
    // "procs_real_task", whether or not collection ever made them.
    int UnInit() override;
    // One pass: a cycle (counter, refresh while Docker is reachable, report
    // by the counter rule, sweep) when more than kCycleMs have passed, then
    // a wait that dispatches at most kBatch messages and lasts until the
    // next cycle is due (PassWaitMs), unless a message or the cancel ends it
    // first. Always 0; a lock failure of the sweep propagates and the cycle
    // repeats.
    int Run() override;
    // The earliest time (GetCurrentTimestampMS) at which the pass has timed
    // work: the first millisecond at which the next cycle is due, or the
    // next retried inspection once collection has started, whichever comes
    // first. Further timed work of the pass folds its own due time in here,
    // so that the wait ends for it too.
    int64_t NextDueMs() const;
    // How long a pass that ends at nowMs waits for messages: until
    // NextDueMs, 0 when that has come, and at most kLongestWaitMs (a clock
    // set back then costs one wake-up per cycle period).
    int PassWaitMs(int64_t nowMs) const;

    // Process events: kinds exec and fork attribute the process, exit
    // removes it from the table, any other kind goes to OtherProcessEvent.
    // Every event first passes the CPU-throttle step.
    void ProcsMessageAction(int pid, unsigned int kind, std::shared_ptr<ProcsMessage::procInfo> info) override;
    // A watcher subscribes to or withdraws from containers and container
    // processes, and gets a snapshot of what it subscribes to. Starts
    // collection first when Docker is reachable; otherwise collection starts
    // at the first report that finds it. A sender that is not a registered
    // task (null, or destroyed while its message waited) or that is one of
    // the module's own tasks is refused with a log line: nothing is
    // subscribed, sent or started. Always 0.
    int Receive(const ContainerRegisterMessage& message) override;
    // A hand-back of the postponed-process task: the process is stored and
    // announced while it still runs as the same process, under the command
    // name it has now (ProcessTable::StoreIfLiving); added is not read.
    // Always 0.
    int Receive(const ContainerProcMessage& message) override;
    // The hand-backs of one postponed pass: each as a single hand-back, in
    // the message's order. Always 0.
    int Receive(const HandBackMessage& message) override;
    // A process event of a kind other than exec, fork and exit, counted: a
    // command-name change of a stored process renames its record
    // (ProcessTable::Rename, not announced); any other does nothing.
    void OtherProcessEvent(unsigned int kind, const std::shared_ptr<ProcsMessage::procInfo>& info);

    // The cached record of containerId (the whole id, case-sensitive); false
    // and info untouched when it is not cached. Never asks the engine.
    bool GetContainer(std::string containerId, std::shared_ptr<ContainerInfo>& info) override;
    // The stored record of pid; false and proc untouched when the table does
    // not hold it (also once the sweep or an exit removed it).
    bool GetContainerProc(int pid, std::shared_ptr<ContainerProcInfo>& proc) override;
    // The host path of the file a cached container sees at path, with the
    // container's name and image (ContainerView::Locate: the container's own
    // view, a relative path counting from its root; the host path is the
    // same file by device and inode at the moment of the answer). Never asks
    // the engine. A snapshot: a caller that must be safe against later swaps
    // opens the file through GetPathRootInContainer with openat2 and
    // RESOLVE_IN_ROOT. False, every out-parameter untouched, for an empty or
    // uncached id and wherever ContainerView::Locate answers false. hostPath
    // may not exist.
    bool GetPathInContainer(std::string path, std::string containerId, std::string& hostPath,
                            std::string& containerName, std::string& imageName, std::string& imageId) override;
    // The same resolution as GetPathInContainer, answered as the directory
    // to open the file from (/proc/<pid>/root of a running container, else
    // the pinned root file system or mount source) and the path below it
    // ("." for that directory), ready for openat2 with RESOLVE_IN_ROOT.
    // False, nothing touched, where GetPathInContainer answers false.
    bool GetPathRootInContainer(std::string path, std::string containerId, std::string& root,
                                std::string& relativePath) override;
    // The outcome of the last report; false before the first cycle. Does not
    // test Docker anew.
    bool IsDockerConnected() override;
    // The counters object of CountersJson as text; always true. Any thread.
    bool GetModuleCounters(std::string& countersJson) override;
    // Waits at most timeoutMs for what: Reported once the first report has
    // gone out, Collected once collection has started (the engines listed,
    // the processes scanned and stored). Any thread.
    bool WaitReady(Readiness what, int timeoutMs) override;

    // Puts settings in force: the cache's capacity, the label bounds of
    // every later inspection (process-wide) and the engines
    // (RuntimeDiscovery; Docker without its setting keeps the engine the
    // task had, whose clients follow DOCKER_HOST). Before collection starts.
    void ApplySettings(const ModuleSettings& settings);
    // The engines the task watches, in this order (the first serves records
    // and notices that name none), in place of those it had; the cache is
    // handed them. Before collection starts.
    void UseRuntimes(std::vector<std::unique_ptr<ContainerRuntime>> found);
    // The engines part of ApplySettings.
    void ApplyEngineSettings(const ModuleSettings& settings);
    // The module's counters as one JSON object: every ModuleCounters counter
    // under its key, the label bounds' "labels_dropped" and
    // "label_values_cut" (process-wide totals) and "process_event_overruns"
    // (those "procs_real_task" reported, 0 without that task), and
    // "runtimes": each engine's description with its own counters
    // (TaskRuntimes::Describe). Any thread.
    Json::Value CountersJson();

    // Tests Docker, notes the outcome and reports "docker" or "nodocker" to
    // "data_comm_report_task", followed by the counters (SendCounters); every
    // other engine is tested too, on its prober's thread (its outcome counts
    // from the next report; one found coming up is taken in by the notice
    // its prober queues). Starts collection for subscribers that came while
    // no engine was reachable once one is, and lists an engine that came up
    // late.
    void SendContainerHost();
    // Sends CountersJson to "data_comm_report_task" as a data message of
    // type "container_collect_stats".
    void SendCounters();
    // Starts collection once, and only while Docker is reachable: registers
    // for the three process event kinds, fills the cache from the engine's
    // list, announces the running cached containers to the subscribers there
    // are already (those that came while Docker was unreachable and got an
    // empty snapshot), and only then scans the full process map, so that
    // every subscriber hears of a container before any of its processes.
    void startContainerProcessing();
    // True when the last test of some engine found it answering.
    bool AnyEngineAnswers() const;
    // Takes the running containers of an engine that answers into a started
    // collection, once: at the start from its list (retried when they fail);
    // later, for an engine that came up late, its list asked on its worker
    // and each as started (TakeLateList: RenewStartedContainer), so that
    // subscribers hear of them, and then the processes the full process map
    // gives it, through the intake.
    void ListEngine(TaskRuntimes::Slot& slot);
    // The container snapshot for a new subscriber: the running cached
    // containers, to task alone.
    void SendAllContainersNotification(Framework::Task* task);
    // The process snapshot for a new subscriber: every stored process, in pid
    // order, to task alone. Nothing for a task that is not registered (null,
    // or destroyed since); the pointer is never dereferenced.
    void SendAllProcessesNotification(Framework::Task* task);

    // Attributes a process of a creation event. A process without container
    // id is dropped (a runtime program is asked once more). A container that
    // is not cached is asked of its engine's worker and the process waits
    // for the record (WaitForRecord; taken in by TakeInspections); one whose
    // inspection is retried keeps the process with it. A cached container is
    // marked running and announced when not running, or a parent stored by
    // mode resolution that nobody was told about (then as new, once); its
    // namespaces are read from this process when it was not running or its
    // map is still empty (AdmitContainer). The record of one that did not
    // run is asked anew of the worker first, and the process waits for it
    // (WaitForRenewal): renewed when the engine restarted it meanwhile.
    // Runtime programs are then stored, others postponed.
    void CreateProcessRealtime(const ProcsMessage::procInfo* info);
    // The initial scan: every process of "procs_full_task", in pid order.
    // Does nothing when no process collection module's task has that name.
    void GetAllProcesses();
    // Attributes one process of the initial scan. Unlike event intake it
    // never inspects or announces a container, and it marks the container
    // that runs the agent itself (hostsAgent). A cached container whose
    // namespace map is still empty gets it from this process. The process is
    // stored at once (AddProc), never postponed: it runs already, with the
    // program it executed, and queries find it once collection has started.
    void CreateProcessInit(const ProcsMessage::procInfo* info);
    // Stores and announces a process unless the table is full (see
    // ProcessTable::Admit) or the process belongs to the agent's container.
    void AddProc(const ProcsMessage::procInfo* info, const std::string containerId);
    // Fills proc from the process record. False, with only imageName filled,
    // when the container hosts the agent; a container the cache does not hold
    // still yields true, with an empty imageName.
    bool SetContainerProc(std::shared_ptr<ContainerProcInfo> proc, const std::string containerId,
                          const ProcsMessage::procInfo* info);
    // Hands a process to "container_process_timer_task", which hands it back
    // while it is still alive. Same admission as AddProc.
    void SendToPostponeTask(const ProcsMessage::procInfo* info, const std::string containerId);

    // True for the module's own tasks, this one or any task named
    // "container_collect_task" or "container_process_timer_task": as a
    // subscriber it would receive its own announcements (an exit stored
    // again, a postponed process handed round for ever). name is the
    // task's name, copied while it was registered; task is only compared.
    bool IsOwnTask(const Framework::Task* task, const std::string& name) const;

    // Takes the results of every engine's inspection worker, in the order
    // each fetched them: a retried container's goes to its retry set
    // (InspectionRetrier::Complete); a first inspection's record is stored
    // (the capacity rule again) and announced, then the processes that
    // waited for it are taken in, in arrival order (the first as the event
    // that brought the container, the others as events of a known one). A
    // failed one sends them down the retry path (RememberFailed); without a
    // process waiting, a record is stored and announced all the same. Each
    // pass and each wake-up message of a worker run it. The replies of the
    // workers' other jobs (RefreshEngines) are run here too, after the
    // results of each worker.
    void TakeInspections();
    // Inspections asked of the workers whose results were not taken yet.
    // On the collection thread (the workers' own counts are locked).
    std::size_t InspectionsUnderWay() const;
    // The cycle's refresh: each engine's entries are tested on its worker
    // (ContainerCache::AskVanished) and what has gone comes back as a reply
    // that removes and announces it here (RemoveVanished), so that a hung
    // engine delays only its own refresh. An engine whose last refresh has
    // not answered is not asked again; one without a worker is asked here.
    void RefreshEngines();

    // The pass's retry step (InspectionRetrier::Step): the due containers
    // are asked of their engines' workers, without waiting; a retried
    // container whose record comes back (TakeInspections) is stored and
    // announced as its first process event would have had it, then its
    // living processes (those remembered, and any other the full process map
    // attributes to it) go through the intake.
    void RetryInspections();

    // The four container runtime programs (kernel command names, exact).
    static bool IsRuntimeCommand(const std::string& commName);
    // The runtime command names, for the process collection's filter.
    static const std::vector<std::string>& RuntimeCommands();
    // The report rule: whether the cycle with this counter reports. While
    // Docker is reachable every kReportEvery-th cycle reports; while it is
    // not, also every cycle up to kLastEagerReportCycle, so that a late
    // engine is noticed quickly during the first minutes.
    static bool ReportDue(int32_t cycle, bool connected);

    // Starts the event stream of every engine, once: the first subscription
    // calls it, since the streams serve subscribers. Each notice is queued
    // to this task with its engine's name. Does nothing once the readers
    // were stopped.
    void StartEventReader();
    // Stops the reader; returns within milliseconds, and no notice of it is
    // queued afterwards. UnInit and the destructor call it.
    void StopEventReader();
    // One notice of the reader, on this thread. A stream that opens while
    // Docker is taken for unreachable runs the report at once (which starts
    // collection for waiting subscribers); the reader's first stream and one
    // that opens after a loss reconcile a started collection with the
    // engine (its list was taken before the stream opened). Events change the
    // cache as their action says; before collection starts they are dropped,
    // since the start fills the cache from the engine's list.
    void HandleEngineNotice(const EngineEventReader::Notice& notice);
    // One container event of the engine (its "Action" and "id"): start
    // stores and announces a container that is not cached, and renews the
    // record of one that runs anew (see RenewStartedContainer); rename renews
    // the record of a cached one; die marks the record not running; destroy
    // removes it and announces it gone, as the refresh does. Other actions
    // and events without an id change nothing; an event seen twice (the
    // engine sends the one at the resume time again) changes nothing more.
    // runtime: the engine of the event (null: the first); actions in
    // Podman's spelling count as Docker's (EngineActions::Canonical).
    // answers: what the reader's thread asked the engine for this event
    // (null: nothing; a renewal then inspects here). An event older than
    // the start of the cached record (a replay after a reconnect: the
    // record was inspected after it) changes nothing.
    void HandleContainerEvent(const Json::Value& event, ContainerRuntime* runtime = nullptr,
                              const EngineAnswers* answers = nullptr);
    // A container the engine says has started (or been renamed, renamed
    // true): not cached, it is stored and announced as its first process
    // would (capacity rule included; a rename stores nothing). Cached, it is
    // inspected anew: when its start time ("State"."StartedAt") differs from
    // the record's it was restarted, and when renamed its name may differ;
    // then the new record replaces the entry and, while it runs, is
    // announced as a known container that runs again (added false, running
    // true). A rename keeps what only the
    // running processes tell (hostsAgent, and the namespaces while the new
    // record has none). Same start time and name: nothing, unless the record
    // says it does not run while the engine says it does (then it is marked
    // running and announced, added false). An inspection that fails changes
    // nothing.
    // runtime: the engine of the event (null: the first). answers: the
    // inspection the reader's thread made (see RenewedRecord).
    void RenewStartedContainer(const std::string& containerId, bool renamed, ContainerRuntime* runtime = nullptr,
                               const EngineAnswers* answers = nullptr);
    // The cached half of RenewStartedContainer: the renewal of cached, where
    // a new name counts when namesCount.
    void RenewCached(const std::string& containerId, const std::shared_ptr<ContainerInfo>& cached, bool namesCount,
                     const EngineAnswers* answers);
    // What notice needs of runtime, asked on the calling thread (the
    // reader's): for a start or rename of a cached container its new
    // inspection; for a stream that opened the engine's list, the state of
    // each cached container of it that is not listed and a new inspection of
    // each listed cached one (not for the reader's first stream, which
    // follows the start's own inspections by moments). stopping is tested
    // before each request; once
    // it holds the rest is left out (cancelled). Null when nothing is asked.
    // Reads the cache under its lock; any thread.
    std::shared_ptr<const EngineAnswers> AskEngine(const EngineEventReader::Notice& notice, ContainerRuntime& runtime,
                                                   const std::function<bool()>& stopping);
    // On the reader's thread: the new inspection of id into answers, with
    // the parents its modes name that are not cached (FetchParents).
    void InspectWithParents(ContainerRuntime& runtime, const std::string& id, EngineAnswers& answers);
    // The engine's word that the container of key no longer runs: a copy of
    // record that does not run takes its place (nothing when it does not
    // run already). Not announced.
    void MarkNotRunning(const std::string& key, const std::shared_ptr<ContainerInfo>& record);
    // Brings the cache in line with the engine after the stream was lost:
    // every listed running container is taken as started
    // (RenewStartedContainer: new ones stored and announced, restarted ones
    // renewed); cached ones the engine no longer knows (it answers "not
    // found") are removed and announced gone; cached ones it knows as stopped
    // are marked not running. An engine that cannot be asked changes nothing.
    // Only runtime's containers (null: the first engine's) are looked at.
    // A listed cached container whose name changed is renewed too (its
    // rename event may be lost for good). answers: what the reader's thread
    // asked (AskEngine); null: asked here. Answers cut short by the stop
    // change nothing.
    void ReconcileWithEngine(ContainerRuntime* runtime = nullptr, const EngineAnswers* answers = nullptr);
    // The container of an accepted process (pid) or of the engine's start
    // event (pid 0), the one path by which a running container enters the
    // subscribers' view. A cached record (renewed already by the intake's
    // worker when it did not run: TakeRenewal), see MarkRunning: announced as new when it is a
    // parent nobody was told about, as running again when it did not run;
    // the record is returned. A container that is not cached is asked of its
    // engine's worker (unless the cache is full or the worker's queue is)
    // and null is returned: its record is stored and announced as new when
    // it comes back (TakeInspected), before any process that waits for it.
    // addedOut, when given, receives false.
    // runtime: the engine of the container (null: the first).
    std::shared_ptr<ContainerInfo> AdmitContainer(const std::string& containerId, int pid, bool* addedOut = nullptr,
                                                  ContainerRuntime* runtime = nullptr);
    // Marks record running; reads its namespaces from pid (0: from the
    // record's main process) while it did not run or its map is empty; and
    // announces it, added as given, when it did not run or when asNew. A
    // failed namespace read logs a warning and keeps the old map. The change
    // is a new record in the cache (ContainerCache::Revise), returned; record
    // itself when nothing changed.
    std::shared_ptr<ContainerInfo> MarkRunning(std::shared_ptr<ContainerInfo> record, int pid, bool wasRunning,
                                               bool asNew);
    // Inspects the cached container of containerId anew (storing nothing)
    // and, when its start time differs from cached's, or renamed and its
    // name does, puts the new record in the entry's place (a rename keeps
    // hostsAgent, and the namespaces while the new record has none) and
    // returns it; null when nothing changed or the inspection failed.
    // engineRunning tells whether the engine has it running.
    // answers: when they hold containerId, its inspection made elsewhere
    // (null there: it failed) takes the place of a new one.
    std::shared_ptr<ContainerInfo> RenewedRecord(const std::string& containerId,
                                                 const std::shared_ptr<ContainerInfo>& cached, bool renamed,
                                                 bool& engineRunning, const EngineAnswers* answers = nullptr);

    // Process-wide cycle counter; starts at 10.
    static int32_t cycleCounter;

    // Members are owned by the task's thread; dockerConnected is read by
    // other threads, the cache and the process table guard their own maps.
    ContainerCache cache;
    int64_t lastCycleMs = 0;
    int selfPid = 0;
    bool started = false;
    std::atomic<bool> dockerConnected{false};
    // A register message arrived before collection could start: collection
    // then starts in the first cycle that finds Docker reachable, or as soon
    // as the engine's event stream opens, whichever comes first.
    bool registerPending = false;
    // The module's counters; the cache and the process table count into them
    // too. Declared after the cache, which only keeps their address and never
    // counts while it is destroyed.
    ModuleCounters counters;
    // The container processes: stores, exits and the sweep run on this
    // thread and are announced through it; lookups on any thread.
    ProcessTable processTable;
    // Containers whose inspection failed while a process of theirs ran (or
    // that the engine listed), with those processes: asked again of the
    // first engine's worker on their back-off, handed back to AcceptRetried.
    InspectionRetrier retries;
    // Processes of containers whose record was asked of their engine's
    // worker, waiting for it in arrival order (bounded per container).
    WaitingProcesses waiting;
    // The engines, one slot each (runtime, retries, event stream); the
    // first engine's retries are retries above. Until Init or UseRuntimes,
    // Docker alone on its default socket.
    TaskRuntimes runtimes;

private:
    // The retried inspections of an engine beside the first.
    std::unique_ptr<InspectionRetrier> MakeRetrier(ContainerRuntime& runtime);
    // The inspection worker of an engine: it fetches through the cache
    // (FetchRecord) and wakes this task with a message.
    std::unique_ptr<InspectionWorker> MakeWorker(ContainerRuntime& runtime);
    // The retry set's ask: an attempt for containerId on the worker of
    // runtime's slot (null: the first).
    InspectionRetrier::Asked AskRetry(ContainerRuntime* runtime, const std::string& containerId);
    // Asks slot's worker for the record of containerId, which from then on
    // counts as waited for; true also when it is waited for already. False
    // when the worker refuses (its queue is full, or it was stopped).
    bool AskRecord(TaskRuntimes::Slot& slot, const std::string& containerId);
    // A process (info: a copy with its container set) of containerId, which
    // is not cached: it waits for the record, asked first when nobody asked
    // it yet. A full cache, a container held back by its failures and a
    // full queue of waiting processes give it up (counted as
    // ProcessesWithoutContainer); a worker that refuses sends it to the
    // retry set.
    void WaitForRecord(TaskRuntimes::Slot& slot, const std::string& containerId, const ProcsMessage::procInfo& info);
    // One result of slot's worker (see TakeInspections).
    void TakeInspected(TaskRuntimes::Slot& slot, InspectionWorker::Result result);
    // A process (info: a copy with its container set) of a cached container
    // that did not run, or whose renewal is under way: it waits for the
    // record asked anew of slot's worker. A worker that refuses admits it
    // with the cached record; a full queue of waiting processes gives it up.
    void WaitForRenewal(TaskRuntimes::Slot& slot, const std::string& containerId, const ProcsMessage::procInfo& info);
    // The worker's answer for a container cached when it came (cached):
    // fetched (null: it failed) replaces the entry when cached did not run
    // and the start time differs; then the processes that waited are taken
    // in, the first announcing the container as running again.
    void TakeRenewal(TaskRuntimes::Slot& slot, const std::string& containerId,
                     const std::shared_ptr<ContainerInfo>& cached, std::shared_ptr<ContainerInfo> fetched,
                     const ContainerCache::ParentRecords& parents);
    // The list of an engine that came up late, asked on its worker (listed:
    // it answered): each running container taken as started, then its
    // processes through the intake. One that did not answer is listed
    // again later.
    void TakeLateList(ContainerRuntime* runtime, bool listed, const std::vector<std::string>& ids);
    // On a prober's thread: queues to this task the notice a stream that
    // opened would give (the engine answers and was probed), so an engine
    // that came up is taken in on this thread.
    void QueueEngineCameUp(ContainerRuntime& runtime);

    // True once the readers started with the first subscription.
    bool eventReadersStarted_ = false;
    // True once StopEventReader ran: no reader starts again.
    bool eventReaderStopped_ = false;
    // Set by StopEventReader before it waits for the readers: a reader
    // asking the engine (AskEngine) stops at its next request. Any thread.
    std::atomic<bool> eventsStopping_{false};

    // Notes that what holds from now on and wakes WaitReady's callers.
    void MarkReady(Readiness what);
    std::mutex readyMutex_;
    std::condition_variable readyChanged_;
    bool reported_ = false;   // guarded by readyMutex_
    bool collected_ = false;  // guarded by readyMutex_

    // The record of containerId and where path lies for it; false, with
    // location untouched, when the id is empty or not cached or the path
    // cannot be resolved.
    bool LocatePathInContainer(const std::string& path, const std::string& containerId,
                               std::shared_ptr<ContainerInfo>& record, PathRules::HostLocation& location);

    // A retried container came back from the cache: announced when this
    // inspection stored it, then its living processes (remembered, and those
    // of the full process map) through the intake.
    void AcceptRetried(const std::string& containerId, const std::shared_ptr<ContainerInfo>& record, bool added,
                       std::vector<InspectionRetries::Process> remembered);
    // The living processes of containerId: the remembered ones and those the
    // full process map attributes to it (its record wins for a pid in both),
    // in pid order.
    std::vector<InspectionRetries::Process> LivingProcessesOf(const std::string& containerId,
                                                              std::vector<InspectionRetries::Process> remembered);
    // Steps of the intake once the container's record is known (added: this
    // event's inspection stored it): the container is marked running, its
    // namespaces read while its map is empty, and it is announced when it is
    // new, was not running or was never announced; then the process is
    // stored (a runtime program) or postponed.
    void AcceptProcess(const ProcsMessage::procInfo* info, const std::string& containerId,
                       const std::shared_ptr<ContainerInfo>& record, bool added);
    // The last step of every intake: a runtime program is stored and
    // announced (AddProc), any other process postponed (SendToPostponeTask).
    void StoreOrPostpone(const ProcsMessage::procInfo* info, const std::string& containerId);

    // A filled record for a new process while the table admits one (see
    // ProcessTable::Admit); null when it does not, or when the process
    // belongs to the agent's own container.
    std::shared_ptr<ContainerProcInfo> AdmitProc(const ProcsMessage::procInfo* info, const std::string& containerId);
};

}  // namespace Engine
