#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process_collect/ProcsMessage.h"

namespace Engine {

// The processes of containers whose first inspection is under way, each
// container's in the order their events came, so that they are stored and
// announced in that order once its record arrives. The collection task owns
// it and uses it on its own thread only; nothing here is locked.
//
// Bounded: a container holds at most kMaxPerContainer waiting processes; one
// past that is refused (the caller gives it up and counts it), with one
// warning per container and filling. The containers waited for are as many
// as the engines' workers have requests outstanding (InspectionWorker's
// bound).
class WaitingProcesses {
public:
    static constexpr std::size_t kMaxPerContainer = 64;

    using Process = std::shared_ptr<const ProcsMessage::procInfo>;

    // containerId's inspection is under way; its processes may wait from now
    // on. Nothing changes for a container already waited for.
    void Begin(const std::string& containerId);
    // True between Begin and Finish of containerId.
    bool Contains(const std::string& containerId) const;
    // Adds a copy of info behind the container's other processes; false, and
    // nothing kept, when the container is not waited for or holds
    // kMaxPerContainer processes already.
    bool Add(const std::string& containerId, const ProcsMessage::procInfo& info);
    // The process with this pid ended: it waits no more (every entry of it,
    // a fork and its exec alike).
    void Exit(int pid);
    // The container's record arrived or its inspection failed: its waiting
    // processes in arrival order, and it is waited for no more. Empty for a
    // container not waited for.
    std::vector<Process> Finish(const std::string& containerId);

    // The containers waited for, and the processes waiting over all of them.
    std::size_t Containers() const { return byContainer_.size(); }
    std::size_t Processes() const { return byPid_.size(); }

private:
    struct Entry {
        std::vector<Process> processes;
        bool fullLogged = false;
    };
    std::map<std::string, Entry> byContainer_;
    // One entry per waiting record (a pid may wait twice, as fork then exec):
    // its container, so that an exit finds it without a walk.
    std::multimap<int, std::string> byPid_;
};

}  // namespace Engine
