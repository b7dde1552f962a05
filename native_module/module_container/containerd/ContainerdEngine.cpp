/*
 * Presents one containerd socket as a container engine: whether it answers, which containers run,
 * and what one container looks like. List and Inspect first settle which namespaces to ask, then
 * query them through the client under a Budget. The namespace found for an id is remembered, so
 * that a later Inspect can go straight to it. The mutex guards the state and the start times and
 * is not held during the calls to containerd made here.
 */
#include "ContainerdEngine.h"

#include <algorithm>
#include <ctime>

#include "ContainerInfo.h"
#include "ContainerdBudget.h"
#include "ContainerdClient.h"
#include "ContainerdEventStream.h"
#include "ContainerdRecord.h"
#include "ModuleLog.h"

namespace Containerd {

namespace {

bool Runs(TaskStatus status)
{
    // A paused task still has its process, so it counts as running; created and stopped tasks do
    // not.
    return status == TaskStatus::Running || status == TaskStatus::Paused || status == TaskStatus::Pausing;
}

}  // namespace

ContainerdEngine::ContainerdEngine(EngineOptions options) : options_(std::move(options))
{
    client_ = std::make_unique<Client>(ClientOptions{options_.socketPath, options_.deadline});
    // The stream is built from *client_, so the client must exist first.
    stream_ = std::make_unique<EventStream>(*client_);
}

ContainerdEngine::~ContainerdEngine()
{
    Stop();
}

bool ContainerdEngine::Probe()
{
    Version version;
    // Asked before the lock is taken, so a hung containerd cannot block Status for the length of
    // the deadline.
    const bool answers = client_->GetVersion(version).Ok();
    bool cameUp = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // True only on the change from silent to answering. Starting from a silent state, the
        // answers no, yes, yes, no, yes return false, true, false, false, true. The last known
        // version is kept while containerd is down.
        cameUp = answers && !state_.answers;
        const bool wentDown = !answers && state_.answers;
        state_.answers = answers;
        state_.everAnswered = state_.everAnswered || answers;
        if (answers) {
            state_.version = version.version;
        }
        if (wentDown) {
            CONTAINER_LOG_INFO("containerd on %s stopped answering", options_.socketPath);
        }
    }
    if (cameUp) {
        CONTAINER_LOG_INFO("containerd %s answers on %s", version.version, options_.socketPath);
    }
    return cameUp;
}

ContainerdEngine::State ContainerdEngine::Status() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

Json::Value ContainerdEngine::Describe() const
{
    // One copy taken under the lock, so "answers" and "version" belong to the same moment.
    const State state = Status();
    Json::Value out(Json::objectValue);
    out["kind"] = kKind;
    out["socket"] = options_.socketPath;
    out["answers"] = state.answers;
    out["version"] = state.version;
    return out;
}

bool ContainerdEngine::Watches(const std::string& ns) const
{
    // This test precedes the configured list, so kDockerNamespace stays out even when the options
    // name it.
    if (ns.empty() || ns == kDockerNamespace) {
        return false;
    }
    return options_.namespaces.empty() ||
           std::find(options_.namespaces.begin(), options_.namespaces.end(), ns) != options_.namespaces.end();
}

CallResult ContainerdEngine::WatchedNamespaces(std::vector<std::string>& out) const
{
    out.clear();
    // A configured list saves the call to containerd, but its entries still pass through Watches
    // below.
    std::vector<std::string> all = options_.namespaces;
    if (all.empty()) {
        const CallResult listed = client_->ListNamespaces(all);
        if (!listed.Ok()) {
            return listed;
        }
    }
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [this](const std::string& ns) { return Watches(ns); });
    return CallResult::Success();
}

CallResult ContainerdEngine::List(std::vector<Listed>& out)
{
    out.clear();
    const Budget budget(options_.deadline);
    std::vector<std::string> namespaces;
    CallResult result = WatchedNamespaces(namespaces);
    std::vector<Listed> listed;
    for (const std::string& ns : namespaces) {
        std::vector<Task> tasks;
        // The chain stops at the first failure and leaves it in result, including one from
        // WatchedNamespaces. The budget is tested before each call only: with a deadline of 2000
        // ms, a call begun at 1999 ms may run until about 3999 ms.
        if (!result.Ok() || !(result = budget.Check("List")).Ok() || !(result = client_->ListTasks(ns, tasks)).Ok()) {
            break;
        }
        for (const Task& task : tasks) {
            if (Runs(task.status)) {
                listed.push_back(Listed{task.containerId, ns, task.pid});
            }
        }
    }
    // A partial sweep is thrown away: out stays empty and nothing is remembered, so a failure
    // cannot be taken for containers that have stopped.
    if (!result.Ok()) {
        return result;
    }
    for (const Listed& container : listed) {
        Remember(container.ns, container.id);
    }
    out = std::move(listed);
    return result;
}

CallResult ContainerdEngine::Inspect(const std::string& id, Engine::ContainerInfo& out)
{
    const Budget budget(options_.deadline);
    ContainerdRecord::Sources sources;
    sources.stateDir = options_.stateDir;
    std::vector<std::string> namespaces;
    const std::string known = KnownNamespace(id);
    CallResult result = known.empty() ? WatchedNamespaces(namespaces) : CallResult::Success();
    if (!known.empty()) {
        namespaces.push_back(known);
    }
    if (!result.Ok()) {
        return result;
    }
    // This answer stands if every namespace asked reports NotFound. The first success or other
    // error replaces it and ends the search.
    result = CallResult::Failure(CallResult::Code::NotFound, "no watched namespace has container " + id);
    for (const std::string& ns : namespaces) {
        CallResult asked = budget.Check("Inspect");
        if (asked.Ok()) {
            asked = client_->GetContainer(ns, id, sources.container);
        }
        if (asked.code != CallResult::Code::NotFound) {
            result = asked;
            break;
        }
    }
    // Empty unless GetContainer succeeded, which is how the NotFound of a missing task is told
    // apart below from that of a missing container.
    const std::string ns = sources.container.ns;
    if (result.Ok()) {
        // A task error other than NotFound fails the whole Inspect, so a container is not
        // described as having no task just because containerd did not answer.
        result = client_->GetTask(ns, id, sources.task);
        sources.hasTask = result.Ok();
    }
    if (result.code == CallResult::Code::NotFound && !ns.empty()) {
        result = CallResult::Success();  // the container is there without a task
    }
    if (!result.Ok()) {
        if (result.code == CallResult::Code::NotFound) {
            // With the stale namespace dropped, the next Inspect of this id can search all watched
            // namespaces again.
            Forget(known, id);
        }
        return result;
    }
    Remember(ns, id);
    sources.imageTarget = ImageTarget(ns, sources.container.image);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto started = startedNanos_.find(Key(ns, id));
        sources.startedAt = started == startedNanos_.end() ? "" : FormatTime(started->second);
    }
    ContainerdRecord::Record record = ContainerdRecord::BuildRecord(sources);
    // A spec error is only logged; the record built from the other sources is still returned.
    if (!record.specError.empty()) {
        CONTAINER_LOG_WARNING("containerd container %s in namespace %s on %s: %s", id, ns, options_.socketPath,
                              record.specError);
    }
    std::vector<Task> tasks;
    // Resolving parents is optional. If the budget is spent or ListTasks fails, the record goes
    // out without it and Inspect still succeeds.
    if (!record.sharedNamespacePids.empty() && budget.Check("Inspect").Ok() && client_->ListTasks(ns, tasks).Ok()) {
        std::map<int, std::string> containerOfPid;
        for (const Task& task : tasks) {
            containerOfPid[task.pid] = task.containerId;
        }
        ContainerdRecord::ResolveParents(record, containerOfPid);
    }
    out = std::move(record.info);
    return CallResult::Success();
}

std::string ContainerdEngine::FormatTime(int64_t nanos)
{
    if (nanos <= 0) {
        return "";
    }
    constexpr int64_t kNanosPerSecond = 1000000000;
    const std::time_t seconds = static_cast<std::time_t>(nanos / kNanosPerSecond);
    std::tm utc{};
    // gmtime_r writes to the given struct, whereas gmtime would share one static buffer between
    // threads.
    gmtime_r(&seconds, &utc);
    char date[32];
    std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[16];
    // Nine padded digits keep the fraction's place value: 1000000005 ns becomes
    // "1970-01-01T00:00:01.000000005Z".
    std::snprintf(fraction, sizeof(fraction), ".%09lldZ", static_cast<long long>(nanos % kNanosPerSecond));
    return std::string(date) + fraction;
}

}  // namespace Containerd
