/*
 * Each kept record sits in order_, oldest refusal first, and byPid_ maps its pid to that list
 * position. Every method changes both together, because a map entry left behind would hold a
 * dangling iterator.
 */
#include "RefusedProcesses.h"

#include <utility>

namespace Engine {

bool RefusedProcesses::Remember(Record proc)
{
    const auto found = byPid_.find(proc->pid);
    if (found != byPid_.end()) {
        order_.erase(found->second);
        byPid_.erase(found);
    } else if (order_.size() >= capacity_) {
        return false;
    }
    // Read before the move, which leaves proc null.
    const int32_t pid = proc->pid;
    order_.push_back(std::move(proc));
    byPid_.emplace(pid, std::prev(order_.end()));
    return true;
}

void RefusedProcesses::Forget(int32_t pid)
{
    const auto found = byPid_.find(pid);
    if (found == byPid_.end()) {
        return;
    }
    order_.erase(found->second);
    byPid_.erase(found);
}

RefusedProcesses::Record RefusedProcesses::TakeOldest()
{
    if (order_.empty()) {
        return nullptr;
    }
    Record oldest = std::move(order_.front());
    order_.pop_front();
    byPid_.erase(oldest->pid);
    return oldest;
}

void RefusedProcesses::ForgetIf(const std::function<bool(const Record&)>& ended)
{
    for (auto it = order_.begin(); it != order_.end();) {
        if (ended(*it)) {
            // The map entry goes first: its key is read through the record, which the list erase
            // below lets go of.
            byPid_.erase((*it)->pid);
            it = order_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace Engine
