#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Poco/RWLock.h>

#include "ContainerInfo.h"
#include "ContainerRuntime.h"
#include "DockerApiRuntime.h"
#include "ModuleCounters.h"
#include "sdk/DockerClient.h"

namespace Framework {
class Task;
}

namespace Engine {

// The id-keyed store of container records. Writers run on the collection
// task's thread; GetContainer runs on any thread. containersLock is held for
// writing only for map operations; the walks (the refresh's tests, the
// snapshot) hold it for reading.
//
// The cache keeps no connection to an engine and does not know how a record
// is fetched: every operation that needs an engine asks the record's engine
// (ContainerRuntime), which makes its own client and drops it before it
// returns.
class ContainerCache {
public:
    // Init and AddContainer admit containers while fewer than the capacity
    // are cached; parents stored by mode resolution do not count against it.
    // This is the capacity unless SetCapacity sets another.
    static constexpr std::size_t kCapacity = 32;
    // How many containers refused for capacity are remembered, so that each
    // is logged and counted once; past that the memory starts afresh.
    static constexpr std::size_t kMaxRefusedRemembered = 1024;
    // Mode resolution gives up on chains deeper than this (and on cycles).
    static constexpr int kMaxModeDepth = 16;
    // The engine's socket; DOCKER_HOST, read when a client is made, can
    // point the default clients elsewhere.
    static constexpr const char* kDockerSocket = "/var/run/docker.sock";

    // Makes a client for one operation; called on the collection thread. A
    // factory that yields no client makes the operation fail as if the
    // engine did not answer.
    using ClientFactory = std::function<std::unique_ptr<SDK::DockerClient>()>;
    // The factory of clients of the real engine on kDockerSocket.
    static ClientFactory DefaultClientFactory();

    // An empty cache whose operations reach Docker through clients that
    // factory makes (by default the real engine's), counting what it does in
    // counters (nowhere when null; the owner keeps them alive as long as the
    // cache). Until SetRuntimes hands it the owner's engines it serves that
    // one Docker engine, its own.
    explicit ContainerCache(ClientFactory factory = DefaultClientFactory(), ModuleCounters* counters = nullptr);
    ~ContainerCache();
    // Replaces the client factory of the Docker engine the cache serves (an
    // empty one restores the default); only while no other operation of the
    // cache runs (tests set it before they drive the task).
    void SetClientFactory(ClientFactory factory);
    // The engines the cache serves, owned by the caller for as long as the
    // cache uses them; the first serves records that name no runtime and
    // the operations given none. An empty list restores the cache's own
    // Docker engine. Collection thread only, before collection starts.
    void SetRuntimes(std::vector<ContainerRuntime*> runtimes);
    // The engine that inspected record (its runtime), else the first.
    ContainerRuntime* RuntimeOf(const ContainerInfo& record) const;
    // The first engine the cache serves.
    ContainerRuntime* Primary() const { return runtimes_.front(); }
    // Sets how many containers Init and AddContainer admit (at least 1 is
    // taken); a cache already holding more keeps its entries. Collection
    // thread only, before collection starts (the task's settings).
    void SetCapacity(std::size_t capacity);
    // The capacity in force: kCapacity unless SetCapacity set another.
    std::size_t Capacity() const { return capacity_; }

    // Fills the cache from the engine's list, up to the capacity, with a
    // pause before each id. An id whose inspection fails is skipped after its
    // log line and, unless the engine said it does not exist (it went after
    // the list was made), added to uninspected when that is not null; an id
    // cached already is inspected again but keeps its entry. The ids left
    // once the cache is full are refused for capacity (logged and counted
    // once each, not inspected). Always true, also when the engine does not
    // answer.
    // runtime: the engine to list and inspect (null: Primary).
    bool Init(std::vector<std::string>* uninspected = nullptr, ContainerRuntime* runtime = nullptr);
    // The cached record of containerId, matched as a whole and
    // case-sensitively (a short id finds nothing). False, info untouched,
    // when it is not cached; a miss never asks the engine. Any thread.
    bool GetContainer(const std::string& containerId, std::shared_ptr<ContainerInfo>& info);
    // The record of containerId, inspected and stored first when it is new.
    // The result does not say whether a record came back: false with the
    // cached record when it was cached already; true with the new record when
    // it was inspected and stored; false with info untouched when the
    // inspection failed; and true with info untouched, without inspecting,
    // when the cache is full: the container is refused for capacity, which
    // is logged at information priority and counted the first time for each
    // container. Callers test info, not the result, for a record, and the
    // result with a record for "new".
    // runtime: the engine the container belongs to (null: Primary).
    bool AddContainer(const std::string& containerId, std::shared_ptr<ContainerInfo>& info,
                      ContainerRuntime* runtime = nullptr);
    // Inspects containerId, completes its modes and root file system, reads
    // the namespaces of its main process and stores it. True and info set to
    // the new record when the inspection succeeded, also when the key was
    // present already: the present entry then stays and info holds a record
    // the cache does not. False, with "insert container %s get container
    // info failed", when it failed. A namespace read that fails logs a
    // warning and leaves the map empty; the record is stored all the same.
    // runtime: the engine that inspects it and its parents (null: Primary);
    // it completes the record (its runtime) before the record is stored.
    bool InsertContainer(std::string containerId, std::shared_ptr<ContainerInfo>& info,
                         ContainerRuntime* runtime = nullptr);
    // The record of containerId as InsertContainer has it before it follows
    // the modes: inspected (counted as that does), completed by the engine,
    // with its root file system and its main process's namespaces. True with
    // record; false with outcome. Touches nothing of the cache: an engine's
    // inspection worker calls it on its own thread.
    bool FetchRecord(ContainerRuntime& runtime, const std::string& containerId, ContainerInfo& record,
                     SDK::DockerClient::Outcome& outcome) const;
    // Parent records fetched ahead of a store, by the reference they are
    // named by.
    using ParentRecords = std::map<std::string, std::shared_ptr<ContainerInfo>>;
    // The parents that mode resolution of record (containerId's, as
    // FetchRecord gave it) will need and the cache does not hold: each
    // inspected with runtime and completed as a parent is, into parents,
    // along each "container:<ref>" chain (cycles and kMaxModeDepth end it, a
    // failed inspection ends its chain). Reads the cache under its lock and
    // writes nothing of it: an engine's worker calls it on its own thread.
    void FetchParents(ContainerRuntime& runtime, const std::string& containerId, const ContainerInfo& record,
                      ParentRecords& parents);
    // A record FetchRecord gave, stored as InsertContainer stores it (modes
    // followed, parents inspected and stored beyond the capacity) under the
    // capacity rule of AddContainer, with AddContainer's result: false with
    // the cached record when the container was cached meanwhile; true with
    // the stored record; true with info untouched when the cache is full.
    // runtime: the engine that fetched it (null: Primary).
    // parents: what FetchParents fetched with it; given, mode resolution
    // takes an uncached parent from there and never asks the engine (one
    // missing there resolves as a parent that cannot be inspected).
    bool StoreFetched(const std::string& containerId, std::shared_ptr<ContainerInfo> fetched,
                      std::shared_ptr<ContainerInfo>& info, ContainerRuntime* runtime = nullptr,
                      const ParentRecords* parents = nullptr);
    // True, with the container refused for capacity as AddContainer refuses
    // it, while a new container finds the cache full.
    bool RefuseIfFull(const std::string& containerId);
    // How the container inspection of the last InsertContainer went (Ok when
    // it succeeded; Unreachable when no client could be made); Ok before the
    // first. Read it on the collection thread right after the insertion.
    SDK::DockerClient::Outcome LastInspectionOutcome() const { return lastInspection_; }

    // The pid, ipc or network mode of the container reference, following its
    // parents ("container:<ref>"); a parent not cached is inspected and
    // stored beyond the capacity, with its modes as inspected but its root
    // file system and namespaces completed like every other record, and it
    // is noted as not yet announced (TakeUnannounced).
    // Empty when the chain ends without a mode, at a container that cannot
    // be inspected, in a cycle, or deeper than kMaxModeDepth. reference is
    // not modified.
    std::string GetRealPidMode(std::string& reference);
    std::string GetRealIpcMode(std::string& reference);
    std::string GetRealNetworkMode(std::string& reference);

    // True when Docker (the first Docker engine the cache serves) accepts a
    // connection and answers the system information request; false, without
    // asking for it, when nothing accepts, and without any Docker engine.
    // Touches no member and retries nothing.
    bool TestDockerConnected();
    // Drops every entry its engine no longer knows, in key order: when task
    // is not null, each is announced gone through it in a copy of its record
    // that does not run (the stored record stays as it was sent). Each engine
    // with entries is asked for its running list; an entry not on it is asked
    // after by id (StateOf) and goes only when the engine answers that it
    // does not know it, so a stopped container, or one between the runs of
    // its restart policy, keeps its record. The entries of an engine that
    // cannot be asked are kept. Never adds, and never changes the record of
    // an entry it keeps. No lock is held while the engines are asked; the
    // lock for writing is held only to remove what has gone, and the
    // announcements follow.
    void RefreshContainerCache(Framework::Task* task);
    // The refresh in its two halves, for a caller that asks the engine on
    // another thread. A cache entry as the refresh notes it.
    using KeyedRecord = std::pair<std::string, std::shared_ptr<ContainerInfo>>;
    // The entries whose engine is runtime (RuntimeOf), in key order. Any
    // thread.
    std::vector<KeyedRecord> EntriesOf(const ContainerRuntime* runtime);
    // Asks runtime which of entries have gone (the refresh's rule); false,
    // with nothing vanished, when its list cannot be had. Touches nothing of
    // the cache: any thread.
    static bool AskVanished(ContainerRuntime& runtime, const std::vector<KeyedRecord>& entries,
                            std::vector<KeyedRecord>& vanished);
    // Removes each vanished entry whose record is still the one that was
    // tested, then announces those removed through task (when not null) as
    // the refresh does. Collection thread.
    void RemoveVanished(Framework::Task* task, const std::vector<KeyedRecord>& vanished);
    // The snapshot for a new watcher: every running record, in key order, to
    // the watcher alone. Nothing for an empty cache or a watcher that is not
    // a registered task (null, or destroyed since); the pointer is never
    // dereferenced.
    void SendAllContainers(Framework::Task* watcher);
    // Every running record, in key order, announced as new (added true)
    // through task to every container subscriber; afterwards no entry counts
    // as unannounced. The start of collection calls it before the first
    // process is attributed.
    void AnnounceRunning(Framework::Task& task);
    // True exactly once for a key stored by mode resolution and not yet
    // announced (nor dropped by the refresh); false for every other key.
    bool TakeUnannounced(const std::string& containerId);

    // The engine's own word that a container is gone (its destroy event, or
    // "not found" after a reconnect): the entry of containerId is removed
    // exactly as the refresh removes a vanished one (erased, and announced
    // gone through task when it is not null, in a copy that does not run). False, and
    // nothing sent, when it is not cached. Collection thread only.
    bool RemoveContainer(const std::string& containerId, Framework::Task* task);
    // The rest of the engine's word that containerId (named name) is gone:
    // the entries mode resolution stored under a reference to it (its name,
    // a short id), and only those whose record is that container's (its id,
    // or its name as inspected), are removed likewise. An entry stored any
    // other way under a key that happens to equal the destroyed container's
    // name stays, and so does one whose record is another container's. The
    // number removed. Collection thread only.
    int RemoveReferencesTo(const std::string& containerId, const std::string& name, Framework::Task* task);
    // The engine's word that the container of containerId runs anew (a
    // start with another start time) or under another name: record, inspected
    // and completed as InsertContainer completes every record, takes the
    // entry's place, cached or not. The one case where a stored entry is
    // replaced: holders of the old record keep it as it was. Collection
    // thread only.
    void ReplaceContainer(const std::string& containerId, std::shared_ptr<ContainerInfo> record);
    // Completes a record inspected elsewhere (off the collection thread) as
    // InsertContainer completes every record it inspects: modes through the
    // parents (which may be inspected and stored), the engine's completion,
    // root file system, pins and namespaces. Stores nothing. runtime: the
    // engine that inspected it (null: Primary). Collection thread only.
    // parents as for StoreFetched.
    void CompleteInspected(const std::string& containerId, ContainerInfo& record, ContainerRuntime* runtime,
                           const ParentRecords* parents = nullptr);
    // The modes part of CompleteInspected alone, for a record FetchRecord
    // completed otherwise. Collection thread only.
    // parents as for StoreFetched.
    void FollowModes(const std::string& containerId, ContainerInfo& record, ContainerRuntime* runtime,
                     const ParentRecords* parents = nullptr);
    // A record is never changed once stored, since messages and query
    // answers share it: a change is a copy of current with change applied,
    // which takes current's place in the cache (under containerId, else
    // under whichever key holds current) and is returned. When no entry
    // holds current any more the copy is returned and nothing is stored.
    // Collection thread only.
    std::shared_ptr<ContainerInfo> Revise(const std::string& containerId, const std::shared_ptr<ContainerInfo>& current,
                                          const std::function<void(ContainerInfo&)>& change);

    std::map<std::string, std::shared_ptr<ContainerInfo>> containers;
    Poco::RWLock containersLock;
    // Keys of parents stored by mode resolution, and of containers stored
    // from a start event while they no longer ran, that no subscriber has
    // been told about yet. Only the cache's writers touch it, all on the
    // collection thread, so it needs no lock.
    std::set<std::string> unannounced;

private:
    using ModeMember = std::string ContainerInfo::*;

    // The one algorithm behind the three Get*Mode operations: mode and parent
    // name the pair of record members to follow. chain holds the references
    // already visited on this walk; a reference met again, or a walk deeper
    // than kMaxModeDepth, yields the empty mode.
    std::string ResolveMode(const std::string& reference, ModeMember mode, ModeMember parent,
                            std::vector<std::string>& chain, int depth);
    // Step 2 of the resolution: the mode of a record found in the cache.
    std::string ModeOfRecord(const ContainerInfo& record, ModeMember mode, ModeMember parent,
                             std::vector<std::string>& chain, int depth);
    // Completes one mode/parent pair of a record about to be stored.
    void CompleteMode(const std::string& containerId, ContainerInfo& record, ModeMember mode, ModeMember parent);
    // What every record gets before it is stored, parents included: the root
    // file system from the layer database when the document gave none, and
    // the namespaces of the main process while the map is empty.
    static void CompleteRecord(const std::string& containerId, ContainerInfo& record);
    std::size_t Size();
    // One container inspection with client (none: it fails as an engine that
    // does not answer), counted as made and, when it yields no record, as
    // failed and as timed out when the request ran into its deadline.
    // Also counted as the engine's own.
    bool Inspect(ContainerRuntime& runtime, const std::string& reference, ContainerInfo& record);
    // The same, with the outcome given back instead of kept: any thread.
    bool CountedInspect(ContainerRuntime& runtime, const std::string& reference, ContainerInfo& record,
                        SDK::DockerClient::Outcome& outcome) const;
    // The second half of an insertion: record's modes followed with engine,
    // and the entry stored unless the key is present; info is the record.
    void Store(const std::string& containerId, std::shared_ptr<ContainerInfo> record, ContainerRuntime& engine,
               std::shared_ptr<ContainerInfo>& info);
    // runtime, else the engine of the insertion in progress, else Primary.
    ContainerRuntime& Serving(ContainerRuntime* runtime) const;
    // The first engine of kind Docker the cache serves; null without one.
    ContainerRuntime* DockerRuntime() const;
    // A container left out because the cache is full: logged and counted the
    // first time only (within kMaxRefusedRemembered containers).
    void RefuseForCapacity(const std::string& containerId);
    // Takes the entry at found out of the cache, with containersLock held
    // for writing: its key no longer counts as unannounced, and the removal
    // is counted. A copy of its record marked not running (the stored one
    // stays as it was sent), for the caller to announce gone once the lock
    // is released.
    std::shared_ptr<ContainerInfo> EraseEntry(std::map<std::string, std::shared_ptr<ContainerInfo>>::iterator found);

    // The cache's own Docker engine, served until SetRuntimes hands others.
    std::unique_ptr<DockerApiRuntime> own_;
    std::vector<ContainerRuntime*> runtimes_;
    // The engine of the insertion in progress, whose parents mode
    // resolution inspects; collection thread only.
    ContainerRuntime* inserting_ = nullptr;
    // The parents fetched with the record being stored (StoreFetched,
    // FollowModes); null: mode resolution inspects. Collection thread only.
    const ParentRecords* prefetched_ = nullptr;
    SDK::DockerClient::Outcome lastInspection_ = SDK::DockerClient::Outcome::Ok;
    ModuleCounters* counters_ = nullptr;
    std::size_t capacity_ = kCapacity;
    // Containers refused for capacity since they were last stored; written
    // on the collection thread only.
    std::set<std::string> refused_;
    // Keys under which mode resolution stored a parent (the reference it was
    // named by); collection thread only.
    std::set<std::string> byReference_;
};

}  // namespace Engine
