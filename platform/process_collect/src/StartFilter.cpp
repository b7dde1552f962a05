#include "process_collect/StartFilter.h"

#include <algorithm>
#include <utility>

namespace Engine {

StartFilter::StartFilter(std::vector<std::string> hostCommands) : hostCommands_(std::move(hostCommands))
{
}

bool StartFilter::Unread(const Info& info)
{
    // A record read from /proc always has the start time.
    return info.auxValue == 0 && info.containerId.empty() && info.processPath.empty() && info.commName.empty();
}

bool StartFilter::TakeStart(int pid, const Info* info)
{
    const bool take = info == nullptr || !info->containerId.empty() ||
                      (!info->processPath.empty() &&
                       std::find(hostCommands_.begin(), hostCommands_.end(), info->commName) != hostCommands_.end());
    if (take) {
        handed_.insert(pid);
        unread_.erase(pid);
    } else if (Unread(*info) && handed_.count(pid) == 0) {
        unread_.insert(pid);
    }
    Bound();
    return take;
}

bool StartFilter::TakeExit(int pid)
{
    const bool withheld = unread_.erase(pid) != 0 && handed_.count(pid) == 0;
    handed_.erase(pid);
    return !withheld;
}

void StartFilter::Bound()
{
    // Exit events lost to an overrun leave pids behind until the resync
    // reports those exits; the bound keeps a host that never resyncs from
    // growing the sets. Forgetting both only hands over more exits.
    if (handed_.size() > kMaxRemembered || unread_.size() > kMaxRemembered) {
        handed_.clear();
        unread_.clear();
    }
}

}  // namespace Engine
