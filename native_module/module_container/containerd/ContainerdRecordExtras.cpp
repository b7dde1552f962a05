/*
 * Fills the parts of a container record that come from the OCI runtime configuration beside the
 * main ones, and names a task's status. ReadRuntimeConfigExtras works on a record that is already
 * begun: info.mounts must hold the bind mounts with their options in mode, because the propagation
 * is picked out of that text. Tmpfs mounts are instead read from the configuration itself and
 * appended. The helpers keep no state between calls, and oddly typed input is passed over rather
 * than reported.
 */
#include <algorithm>
#include <utility>

#include "ContainerdRecord.h"
#include "DockerUtilArrays.h"
#include "DockerUtilBounds.h"
#include "DockerUtilLabels.h"

namespace ContainerdRecord {

namespace {

using DockerUtil::BoundedMember;
using DockerUtil::Int64Member;
using DockerUtil::MemberOrNull;

// The mount options that set a mount's propagation.
bool IsPropagation(const std::string& option)
{
    static const char* const kModes[] = {"private", "rprivate", "shared",     "rshared",
                                         "slave",   "rslave",   "unbindable", "runbindable"};
    return std::find(std::begin(kModes), std::end(kModes), option) != std::end(kModes);
}

// The options of a mount as one text, as the engine would write them.
std::string JoinedOptions(const Json::Value& mount)
{
    std::string joined;
    const Json::Value& options = MemberOrNull(mount, "options");
    if (options.isArray()) {
        // Entries that are not strings are skipped without leaving a gap: ["nosuid", 5,
        // "mode=755"] gives "nosuid,mode=755".
        for (const Json::Value& option : options) {
            if (option.isString()) {
                joined += (joined.empty() ? "" : ",") + option.asString();
            }
        }
    }
    // The bound applies to the joined text as a whole, not to each option.
    DockerUtil::CutLabelValue(joined, DockerUtil::kMaxLongTextBytes);
    return joined;
}

}  // namespace

void ReadRuntimeConfigExtras(const Json::Value& spec, Engine::ContainerInfo& info)
{
    info.hostname = BoundedMember(spec, "hostname", DockerUtil::kMaxShortTextBytes);

    const Json::Value& resources = MemberOrNull(MemberOrNull(spec, "linux"), "resources");
    const Json::Value& memory = MemberOrNull(resources, "memory");
    const Json::Value& cpu = MemberOrNull(resources, "cpu");
    info.memoryLimit = Int64Member(memory, "limit");
    info.memorySwapLimit = Int64Member(memory, "swap");
    info.cpuShares = Int64Member(cpu, "shares");
    info.cpuQuota = Int64Member(cpu, "quota");
    info.cpuPeriod = Int64Member(cpu, "period");
    info.cpusetCpus = BoundedMember(cpu, "cpus", DockerUtil::kMaxShortTextBytes);
    info.pidsLimit = Int64Member(MemberOrNull(resources, "pids"), "limit");

    // The bind mounts were read already; they get their type and
    // propagation here. Every tmpfs mount of the configuration is listed,
    // the runtime's own (/dev, /dev/shm, /run) included.
    for (Engine::MountPoint& mount : info.mounts) {
        mount.type = "bind";
        std::size_t start = 0;
        // With "rbind,rslave,ro" (15 characters) the pieces start at 0, 6 and 13. The last search
        // finds no comma, so min() makes end 15, and start becomes 16, which ends the loop. An
        // empty mode gives one empty piece, which matches nothing.
        while (start <= mount.mode.size()) {
            const std::size_t end = std::min(mount.mode.find(',', start), mount.mode.size());
            const std::string option = mount.mode.substr(start, end - start);
            if (IsPropagation(option)) {
                // When several propagation options are listed, the last one wins; with none, the
                // member stays as it was.
                mount.propagation = option;
            }
            start = end + 1;
        }
    }
    const Json::Value& mounts = MemberOrNull(spec, "mounts");
    if (!mounts.isArray()) {
        return;
    }
    for (const Json::Value& mount : mounts) {
        // Checked before each append, so entries already in the list count towards the bound,
        // while skipped mounts do not.
        if (info.tmpfsMounts.size() >= DockerUtil::kMaxTmpfsMounts) {
            break;
        }
        const Json::Value& type = MemberOrNull(mount, "type");
        std::string destination = BoundedMember(mount, "destination", DockerUtil::kMaxLongTextBytes);
        if (type.isString() && type.asString() == "tmpfs" && !destination.empty()) {
            info.tmpfsMounts.push_back(Engine::TmpfsMount{std::move(destination), JoinedOptions(mount)});
        }
    }
}

std::string TaskStatusText(Containerd::TaskStatus status)
{
    switch (status) {
    case Containerd::TaskStatus::Created:
        return "created";
    case Containerd::TaskStatus::Running:
        return "running";
    case Containerd::TaskStatus::Stopped:
        return "stopped";
    case Containerd::TaskStatus::Paused:
        return "paused";
    case Containerd::TaskStatus::Pausing:
        return "pausing";
    case Containerd::TaskStatus::Unknown:
        break;
    }
    // Reached by Unknown and also by a value that matches no case, so the text is never empty.
    return "unknown";
}

}  // namespace ContainerdRecord
