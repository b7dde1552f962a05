/*
 * Keeps holds in a queue in arrival order and, in a map, the serial of each pid's live hold;
 * dropping one touches only the map, and queue entries whose serial no longer matches are skipped
 * later.
 */
#include "process_collect/ForkHold.h"

namespace Engine {

ForkHold::ForkHold(std::chrono::milliseconds hold) : hold_(hold)
{
}

void ForkHold::OnFork(int pid, int32_t parent, Clock::time_point now)
{
    const uint64_t serial = nextSerial_++;
    // If pid 7, held as serial 0, is reused as serial 1, entry 0 stops matching and is never
    // reported.
    live_[pid] = serial;
    queue_.push_back(Entry{Fork{pid, parent}, now + hold_, serial});
}

bool ForkHold::Drop(int pid)
{
    return live_.erase(pid) > 0;
}

void ForkHold::Expire(Clock::time_point now, std::vector<Fork>& out)
{
    while (!queue_.empty() && queue_.front().deadline <= now) {
        const Entry entry = queue_.front();
        queue_.pop_front();
        auto it = live_.find(entry.fork.pid);
        if (it != live_.end() && it->second == entry.serial) {
            live_.erase(it);
            out.push_back(entry.fork);
        }
    }
}

void ForkHold::Clear()
{
    queue_.clear();
    live_.clear();
}

std::optional<ForkHold::Clock::time_point> ForkHold::NextDeadline()
{
    // Otherwise a dropped hold at the front would give a deadline with nothing to report.
    DiscardStale();
    if (queue_.empty()) {
        return std::nullopt;
    }
    return queue_.front().deadline;
}

void ForkHold::DiscardStale()
{
    while (!queue_.empty()) {
        auto it = live_.find(queue_.front().fork.pid);
        if (it != live_.end() && it->second == queue_.front().serial) {
            return;
        }
        queue_.pop_front();
    }
}

}  // namespace Engine
