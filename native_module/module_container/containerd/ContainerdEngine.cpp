#include "ContainerdEngine.h"

#include <algorithm>
#include <ctime>

#include "ContainerInfo.h"
#include "ContainerdClient.h"
#include "ContainerdEventStream.h"
#include "ContainerdRecord.h"
#include "ModuleLog.h"

namespace Containerd {

namespace {

using Clock = std::chrono::steady_clock;

// An operation of several calls starts no further call once its deadline
// has passed, so a slow containerd costs at most that and one call more.
class Budget {
public:
    explicit Budget(std::chrono::milliseconds deadline) : end_(Clock::now() + deadline) {}
    // DeadlineExceeded once the time is spent, else Ok.
    CallResult Check(const char* what) const
    {
        return Clock::now() < end_ ? CallResult::Success()
                                   : CallResult::Failure(CallResult::Code::DeadlineExceeded,
                                                         std::string(what) + ": the deadline has passed");
    }

private:
    Clock::time_point end_;
};

bool Runs(TaskStatus status)
{
    return status == TaskStatus::Running || status == TaskStatus::Paused || status == TaskStatus::Pausing;
}

// Keeps a map of remembered facts bounded: the entry that sorts first goes.
template <typename Map>
void Bound(Map& map, std::size_t limit)
{
    while (map.size() > limit) {
        map.erase(map.begin());
    }
}

}  // namespace

ContainerdEngine::ContainerdEngine(EngineOptions options) : options_(std::move(options))
{
    client_ = std::make_unique<Client>(ClientOptions{options_.socketPath, options_.deadline});
    stream_ = std::make_unique<EventStream>(*client_);
}

ContainerdEngine::~ContainerdEngine()
{
    Stop();
}

bool ContainerdEngine::Probe()
{
    Version version;
    const bool answers = client_->GetVersion(version).Ok();
    bool cameUp = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
    if (ns.empty() || ns == kDockerNamespace) {
        return false;
    }
    return options_.namespaces.empty() ||
           std::find(options_.namespaces.begin(), options_.namespaces.end(), ns) != options_.namespaces.end();
}

CallResult ContainerdEngine::WatchedNamespaces(std::vector<std::string>& out) const
{
    out.clear();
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
        if (!result.Ok() || !(result = budget.Check("List")).Ok() || !(result = client_->ListTasks(ns, tasks)).Ok()) {
            break;
        }
        for (const Task& task : tasks) {
            if (Runs(task.status)) {
                listed.push_back(Listed{task.containerId, ns, task.pid});
            }
        }
    }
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
    const std::string ns = sources.container.ns;
    if (result.Ok()) {
        result = client_->GetTask(ns, id, sources.task);
        sources.hasTask = result.Ok();
    }
    if (result.code == CallResult::Code::NotFound && !ns.empty()) {
        result = CallResult::Success();  // the container is there without a task
    }
    if (!result.Ok()) {
        if (result.code == CallResult::Code::NotFound) {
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
    if (!record.specError.empty()) {
        CONTAINER_LOG_WARNING("containerd container %s in namespace %s on %s: %s", id, ns, options_.socketPath,
                              record.specError);
    }
    std::vector<Task> tasks;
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

bool ContainerdEngine::Confirm(const SDK::ProcessUtils::CgroupContainer& candidate)
{
    if (candidate.engine != SDK::ProcessUtils::CgroupEngine::Containerd || candidate.id.empty()) {
        return false;
    }
    if (!candidate.ns.empty() && !Watches(candidate.ns)) {
        return false;
    }
    const Key key(candidate.ns, candidate.id);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto answer = answers_.find(key);
        if (answer != answers_.end()) {
            return answer->second;
        }
    }
    const Budget budget(options_.deadline);
    std::vector<std::string> namespaces;
    if (!candidate.ns.empty()) {
        namespaces.push_back(candidate.ns);
    } else if (!WatchedNamespaces(namespaces).Ok()) {
        return false;
    }
    for (const std::string& ns : namespaces) {
        Container container;
        CallResult asked = budget.Check("Confirm");
        if (asked.Ok()) {
            asked = client_->GetContainer(ns, candidate.id, container);
        }
        if (asked.Ok()) {
            Remember(ns, candidate.id);
            RememberAnswer(key, true);
            return true;
        }
        if (asked.code != CallResult::Code::NotFound) {
            return false;  // not known either way: asked again next time
        }
    }
    RememberAnswer(key, false);
    return false;
}

std::string ContainerdEngine::KnownNamespace(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = idNs_.find(id);
    return found == idNs_.end() ? "" : found->second;
}

void ContainerdEngine::Remember(const std::string& ns, const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    idNs_[id] = ns;
    Bound(idNs_, options_.confirmLimit);
}

void ContainerdEngine::RememberAnswer(const Key& key, bool owned)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!answers_.emplace(key, owned).second) {
        return;
    }
    answerOrder_.push_back(key);
    while (answerOrder_.size() > options_.confirmLimit) {
        answers_.erase(answerOrder_.front());
        answerOrder_.pop_front();
    }
}

void ContainerdEngine::Forget(const std::string& ns, const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = idNs_.find(id);
    if (known != idNs_.end() && (ns.empty() || known->second == ns)) {
        idNs_.erase(known);
    }
    startedNanos_.erase(Key(ns, id));
    // Both candidate keys that may name it; the order list keeps the stale
    // key until it comes up, which erasing twice tolerates.
    answers_.erase(Key(ns, id));
    answers_.erase(Key("", id));
}

std::string ContainerdEngine::ImageTarget(const std::string& ns, const std::string& image)
{
    if (image.empty()) {
        return "";
    }
    const Key key(ns, image);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto cached = imageTargets_.find(key);
        if (cached != imageTargets_.end()) {
            return cached->second;
        }
    }
    std::string digest;
    if (!client_->GetImageTarget(ns, image, digest).Ok()) {
        return "";  // logged by the client; the record goes without its image id
    }
    std::lock_guard<std::mutex> lock(mutex_);
    imageTargets_[key] = digest;
    Bound(imageTargets_, options_.confirmLimit);
    return digest;
}

std::string ContainerdEngine::FormatTime(int64_t nanos)
{
    if (nanos <= 0) {
        return "";
    }
    constexpr int64_t kNanosPerSecond = 1000000000;
    const std::time_t seconds = static_cast<std::time_t>(nanos / kNanosPerSecond);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char date[32];
    std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[16];
    std::snprintf(fraction, sizeof(fraction), ".%09lldZ", static_cast<long long>(nanos % kNanosPerSecond));
    return std::string(date) + fraction;
}

}  // namespace Containerd
