#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>

#include "ContainerProcInfo.h"

namespace Engine {

// The processes the process table refused for its limit, kept so that they
// can be admitted once it has room: one record per pid (the latest refusal
// of that pid), in the order of their refusals, at most capacity of them.
// Refusals beyond the capacity are not kept; a process that ends (its exit,
// or the sweep finding it gone) is forgotten, so what is kept is mostly what
// still runs. Owned by the table's writer thread; no lock.
class RefusedProcesses {
public:
    using Record = std::shared_ptr<ContainerProcInfo>;
    // The records kept at most.
    static constexpr std::size_t kCapacity = 1024;

    explicit RefusedProcesses(std::size_t capacity = kCapacity) : capacity_(capacity) {}

    // Keeps proc as the latest refusal of its pid: one kept for that pid
    // before is replaced and proc goes to the back. False, proc not kept,
    // when the capacity is reached and its pid is not kept yet.
    bool Remember(Record proc);
    // Forgets the record of pid; nothing when none is kept.
    void Forget(int32_t pid);
    // The oldest record, no longer kept; null when none is.
    Record TakeOldest();
    // Forgets every record for which ended answers true, keeping the order
    // of the others.
    void ForgetIf(const std::function<bool(const Record&)>& ended);

    std::size_t Size() const { return order_.size(); }
    bool Empty() const { return order_.empty(); }

private:
    std::size_t capacity_;
    std::list<Record> order_;
    std::unordered_map<int32_t, std::list<Record>::iterator> byPid_;
};

}  // namespace Engine
