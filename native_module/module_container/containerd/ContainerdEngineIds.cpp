// What the containerd engine remembers between calls: which candidates of a
// cgroup it confirmed or refused, the namespace each container id was seen
// in, and the target digest of each image, every memory bounded.
#include "ContainerdEngine.h"

#include "ContainerdBudget.h"
#include "ContainerdClient.h"
#include "ModuleLog.h"

namespace Containerd {

namespace {

// Keeps a map of remembered facts bounded: the entry that sorts first goes.
template <typename Map>
void Bound(Map& map, std::size_t limit)
{
    while (map.size() > limit) {
        map.erase(map.begin());
    }
}

}  // namespace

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

}  // namespace Containerd
