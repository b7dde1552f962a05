/*
 * Reads /proc to find a task's bundle folder and a process's start time. BundleOf goes from the
 * main process to its parent and accepts the parent's working folder only if the parent's name and
 * the folder's end both fit. A process may exit between two reads, so each failed read ends in an
 * empty result.
 */
#include "ContainerdHost.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ContainerdEngine.h"
#include "sdk/ProcessUtils.h"

namespace Containerd::Host {

namespace {

// The host's boot time in seconds since the epoch ("btime" of /proc/stat); 0
// when it cannot be read.
int64_t BootTimeSeconds()
{
    std::ifstream stat("/proc/stat");
    std::string key;
    while (stat >> key) {
        if (key == "btime") {
            int64_t seconds = 0;
            stat >> seconds;
            return stat ? seconds : 0;
        }
        // Skips the rest of the line so that the next word read is again a line's key.
        stat.ignore(1 << 20, '\n');
    }
    return 0;
}

// The field after the command name of /proc/<pid>/stat: its parent's pid;
// 0 when it cannot be read.
int ParentPid(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The command name may itself hold spaces and parentheses, so the last one counts: "42 (a) b)
    // S 7" gives parent 7.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    return rest ? parent : 0;
}

}  // namespace

std::string BundleOf(int mainPid, const std::string& ns, const std::string& id)
{
    const int shim = ParentPid(mainPid);
    // 0 is an unreadable parent and 1 is init, which is no shim.
    if (shim <= 1) {
        return "";
    }
    const std::string proc = "/proc/" + std::to_string(shim);
    std::ifstream commFile(proc + "/comm");
    std::string comm;
    std::getline(commFile, comm);
    char target[4096];
    // The kernel cuts comm to 15 characters, so "containerd-shim-runc-v2" reads as
    // "containerd-shim" and only the prefix can be compared. readlink adds no terminator, hence
    // the explicit length below.
    const ssize_t length =
        comm.rfind("containerd-shim", 0) == 0 ? readlink((proc + "/cwd").c_str(), target, sizeof(target) - 1) : -1;
    if (length <= 0) {
        return "";
    }
    const std::string bundle(target, static_cast<std::size_t>(length));
    // A shim may serve several containers of a pod while it stands in the folder of one, so the
    // path must end in this very container, such as "/k8s.io/abc".
    const std::string tail = "/" + ns + "/" + id;
    return bundle.size() > tail.size() && bundle.compare(bundle.size() - tail.size(), tail.size(), tail) == 0 ? bundle
                                                                                                              : "";
}

std::string ProcessStartedAt(int pid)
{
    uint64_t ticks = 0;
    const int64_t boot = BootTimeSeconds();
    const long perSecond = sysconf(_SC_CLK_TCK);
    if (boot <= 0 || perSecond <= 0 || !SDK::ProcessUtils::GetProcessStartTime(pid, ticks)) {
        return "";
    }
    constexpr int64_t kNanosPerSecond = 1000000000;
    // At 100 ticks a second a tick is 10000000 ns, so 250 ticks are 2.5 s after boot. Dividing
    // first keeps the product small.
    const int64_t sinceBoot = static_cast<int64_t>(ticks) * (kNanosPerSecond / perSecond);
    return ContainerdEngine::FormatTime(boot * kNanosPerSecond + sinceBoot);
}

}  // namespace Containerd::Host
