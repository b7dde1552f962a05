/*
 * Runs a second Docker daemon for one test process, on a folder under /tmp and a bridge of its
 * own, and takes it all down again. Create sweeps old leftovers, makes the folder and the bridge,
 * then goes through Start, where Launch forks dockerd and WaitUntilAnswering polls it, before the
 * test image is copied over from the shared engine. pid_ carries the state: above zero there is a
 * child still to be reaped, and Stop or an early exit sets it back to -1. Cleanup goes by pid_,
 * dir_ and bridgeMade_, so it copes with a Create that stopped half way.
 */
#include "support/PrivateEngine.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "sdk/StrUtils.h"
#include "support/ChildProcess.h"
#include "support/RealEngine.h"

namespace TestSupport {

namespace {

using Clock = std::chrono::steady_clock;

// Folders are /tmp/<kFolderStem><pid>-XXXXXX; the bridge is <kBridgeStem><pid>
// (at most 15 characters), so that leftovers name the process that made them.
constexpr const char* kTmp = "/tmp";
// SweepLeftovers reads the pid back from right behind this stem, so the folder name made in Create
// and that parsing must change together.
constexpr const char* kFolderStem = "cm-private-engine-";
// Pid 4194304 gives cmpe4194304, 11 characters; a longer stem eats into the room for the pid.
constexpr const char* kBridgeStem = "cmpe";
constexpr int kPollMs = 100;

// Reads up to the end of the stream without asking for a size, because files in /proc report 0. A
// file that cannot be opened gives empty text, which callers rely on when a process vanishes after
// it was listed.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Signal 0 only asks whether the process exists, and EPERM means it does but belongs to someone
// else. The test for pid > 0 must come first, since kill takes 0 and negative numbers as process
// groups.
bool ProcessExists(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

std::string BridgeOf(pid_t owner)
{
    return kBridgeStem + std::to_string(owner);
}

// An address of the bridge's own, in the range set aside for benchmarks
// (never routed), so that the daemon takes no subnet from the host's pools.
std::string BridgeAddressOf(pid_t owner)
{
    // The third number stays within 1 to 250: pid 1234 gives 1234 % 250 + 1 = 235.
    return "198.18." + std::to_string(owner % 250 + 1) + ".1/24";
}

// Takes DOCKER_HOST out of the child's environment, since tests may point it at another engine.
// The output is written whatever the exit status is.
int Run(const std::vector<std::string>& argv, std::string* output = nullptr, bool quiet = true)
{
    std::string captured;
    const int status = RunProgram(argv, EnvironmentWithout("DOCKER_HOST"), &captured, quiet);
    if (output != nullptr) {
        SDK::StrUtils::Trim(captured);
        *output = std::move(captured);
    }
    return status;
}

// A folder that cannot be opened gives an empty list. The names are collected and the handle
// closed before returning, so a caller may delete entries while it loops.
std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return names;
    while (dirent* entry = ::readdir(handle)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(handle);
    return names;
}

std::vector<pid_t> Processes()
{
    std::vector<pid_t> pids;
    for (const std::string& name : Entries("/proc")) {
        // Only names made of digits alone are processes; /proc also has entries such as self and
        // meminfo.
        if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::atoi(name.c_str()));
    }
    return pids;
}

// Kills every process whose command line mentions dir (the daemon, its
// containerd and the shims) and every process in the cgroup of one of the
// containers under the data root; for a daemon that died without stopping
// them.
void KillEverythingOf(const std::string& dir)
{
    std::vector<std::string> ids = Entries(dir + "/data/containers");
    const pid_t self = ::getpid();
    for (pid_t pid : Processes()) {
        // This process must live on even when its own arguments mention the folder.
        if (pid == self) continue;
        std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        // The slash keeps a longer folder name that merely starts like dir from matching.
        bool ours = cmdline.find(dir + "/") != std::string::npos;
        // A program inside a container need not mention dir on its command line, so it is found by
        // the container id in its cgroup path instead.
        if (!ours && !ids.empty()) {
            const std::string cgroup = ReadFile("/proc/" + std::to_string(pid) + "/cgroup");
            for (const std::string& id : ids) {
                // Full ids have 64 characters; the length test keeps a short folder name from
                // matching a stranger's cgroup.
                if (id.size() == 64 && cgroup.find(id) != std::string::npos) {
                    ours = true;
                    break;
                }
            }
        }
        if (ours) ::kill(pid, SIGKILL);
    }
}

// Unmounts everything under dir, deepest first.
void UnmountUnder(const std::string& dir)
{
    std::vector<std::string> points;
    std::istringstream mounts(ReadFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // The mount point is the fifth field: "36 35 98:0 / /tmp/x/data rw" puts /tmp/x/data in
        // point.
        fields >> id >> parent >> device >> root >> point;
        if (point.compare(0, dir.size() + 1, dir + "/") == 0) points.push_back(point);
    }
    // A mount inside another has the longer path, so sorting by length takes inner mounts before
    // outer ones.
    std::sort(points.begin(), points.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& point : points) ::umount2(point.c_str(), MNT_DETACH);
}

// Removes a folder of a private engine and everything its daemon left.
void RemoveFolder(const std::string& dir)
{
    // Guards the rm -rf below: a path that does not begin with /tmp/ is left alone.
    if (dir.empty() || dir.compare(0, std::string(kTmp).size() + 1, std::string(kTmp) + "/") != 0) return;
    // Processes go before mounts, as they could go on writing, and mounts before the delete, so
    // that rm finds plain folders.
    KillEverythingOf(dir);
    UnmountUnder(dir);
    // --one-file-system: nothing below a mount that could not be undone.
    Run({"rm", "-rf", "--one-file-system", dir});
}

void RemoveBridge(const std::string& bridge)
{
    if (Exists("/sys/class/net/" + bridge)) Run({"ip", "link", "del", bridge});
}

// The leftovers of test processes that died before their cleanup.
void SweepLeftovers()
{
    const std::string stem = kFolderStem;
    for (const std::string& name : Entries(kTmp)) {
        if (name.compare(0, stem.size(), stem) != 0) continue;
        // atoi stops at the dash: cm-private-engine-1234-Ab3dEf gives 1234.
        const pid_t owner = std::atoi(name.c_str() + stem.size());
        // Skips names without a usable pid, this process's own folders and those whose owner still
        // lives. A pid in use again only puts the sweep off.
        if (owner <= 0 || owner == ::getpid() || ProcessExists(owner)) continue;
        RemoveFolder(std::string(kTmp) + "/" + name);
        RemoveBridge(BridgeOf(owner));
    }
}

}  // namespace

PrivateEngine::PrivateEngine() = default;

PrivateEngine::~PrivateEngine()
{
    Cleanup();
}

bool PrivateEngine::Possible()
{
    // The shared engine is needed too, because Create saves the test image from it. The user check
    // comes first, so nothing is run without root.
    return ::geteuid() == 0 && RealEngine::Available() && Run({"dockerd", "--version"}) == 0 && Run({"ip", "-V"}) == 0;
}

bool PrivateEngine::HostBridgePresent()
{
    return Exists("/sys/class/net/docker0");
}

// Returns false so that a step can end with return Fail(...). A later failure replaces the earlier
// text.
bool PrivateEngine::Fail(const std::string& why)
{
    error_ = why;
    const std::string tail = LogTail();
    if (!tail.empty()) error_ += "\n--- the daemon's log ends:\n" + tail;
    return false;
}

std::string PrivateEngine::LogTail() const
{
    if (dir_.empty()) return "";
    const std::string log = ReadFile(dir_ + "/dockerd.log");
    const std::size_t keep = 3000;
    return log.size() > keep ? log.substr(log.size() - keep) : log;
}

bool PrivateEngine::Create()
{
    SweepLeftovers();
    std::string pattern = std::string(kTmp) + "/" + kFolderStem + std::to_string(::getpid()) + "-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) return Fail("no folder");
    // Set only once the folder exists; while it is empty, Start refuses and Cleanup removes no
    // folder.
    dir_ = pattern;
    socket_ = dir_ + "/docker.sock";
    {
        std::ofstream config(dir_ + "/daemon.json");
        // Nothing of /etc/docker/daemon.json, should the host have one.
        config << "{}\n";
    }

    bridge_ = BridgeOf(::getpid());
    // The sweep skips this process's own pid, so a bridge left under the same number is removed
    // here; ip link add would fail on it.
    RemoveBridge(bridge_);
    if (Run({"ip", "link", "add", bridge_, "type", "bridge"}) != 0) return Fail("ip link add " + bridge_ + " failed");
    // Set before the address is given, so that Cleanup also removes a bridge whose setup failed.
    bridgeMade_ = true;
    // dockerd takes the container subnet from the address of the bridge it is given, so the
    // address must be there before Start.
    if (Run({"ip", "addr", "add", BridgeAddressOf(::getpid()), "dev", bridge_}) != 0 ||
        Run({"ip", "link", "set", bridge_, "up"}) != 0) {
        return Fail("the bridge " + bridge_ + " could not be set up");
    }
    if (!Start()) return false;

    const std::string tar = dir_ + "/image.tar";
    if (RealEngine::Docker({"save", "-o", tar, RealEngine::kImage}) != 0) return Fail("docker save failed");
    // The result is kept so that the tar file is deleted before either return.
    const bool loaded = Docker({"load", "-i", tar}) == 0;
    ::unlink(tar.c_str());
    if (!loaded) return Fail("docker load into the private engine failed");
    return true;
}

bool PrivateEngine::Launch()
{
    std::vector<std::string> argv{"dockerd",
                                  "--host=" + DockerHost(),
                                  "--data-root=" + dir_ + "/data",
                                  "--exec-root=" + dir_ + "/exec",
                                  "--pidfile=" + dir_ + "/docker.pid",
                                  "--config-file=" + dir_ + "/daemon.json",
                                  "--bridge=" + bridge_,
                                  "--iptables=false",
                                  "--ip-forward=false",
                                  "--ip-masq=false",
                                  "--shutdown-timeout=" + std::to_string(kShutdownTimeoutSeconds),
                                  "--log-level=warn"};
    std::vector<std::string> env = EnvironmentWithout("DOCKER_HOST");
    std::vector<char*> argvPointers;
    // These pointers refer into argv and env, so neither vector may change before the exec.
    for (std::string& arg : argv) argvPointers.push_back(&arg[0]);
    argvPointers.push_back(nullptr);
    std::vector<char*> envPointers;
    for (std::string& entry : env) envPointers.push_back(&entry[0]);
    envPointers.push_back(nullptr);
    const std::string log = dir_ + "/dockerd.log";

    const pid_t pid = ::fork();
    if (pid < 0) return Fail("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        // Descriptors made by dup2 do not inherit close-on-exec, so after the exec only the copies
        // on 0 to 2 stay open.
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        ::execvpe(argvPointers[0], argvPointers.data(), envPointers.data());
        ::_exit(127);
    }
    // A failed exec does not show here: the child exits with 127, and WaitUntilAnswering reaps it.
    pid_ = pid;
    return true;
}

bool PrivateEngine::WaitUntilAnswering()
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kStartBoundSeconds);
    while (Clock::now() < deadline) {
        int status = 0;
        // Notices a daemon that died early without waiting out the bound. With pid_ at -1, a later
        // Stop sends no signal to a pid that is no longer ours.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return Fail("the daemon exited while starting");
        }
        // Looking for the socket file first spares a run of the docker CLI while the daemon cannot
        // answer yet.
        if (Exists(socket_) && Docker({"version", "--format", "{{.Server.Version}}"}) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    // pid_ stays set, so Cleanup still stops a daemon that was merely slow.
    return Fail("the daemon did not answer within " + std::to_string(kStartBoundSeconds) + " s");
}

bool PrivateEngine::Start()
{
    if (dir_.empty()) return Fail("not created");
    if (Running()) return true;
    return Launch() && WaitUntilAnswering();
}

bool PrivateEngine::Stop()
{
    if (!Running()) return true;
    // Read before SIGTERM, as the file may be gone after the shutdown. A missing file gives 0,
    // which ProcessExists counts as not running.
    const std::string containerdPidFile = dir_ + "/exec/containerd/containerd.pid";
    // atoi skips the blanks around the number.
    const pid_t containerd = std::atoi(ReadFile(containerdPidFile).c_str());
    ::kill(pid_, SIGTERM);
    bool exited = false;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kStopBoundSeconds);
    int status = 0;
    while (Clock::now() < deadline) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs / 2));
    }
    // The blocking waitpid after SIGKILL reaps the child, so no zombie is left.
    if (!exited) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // The daemon stops the containerd it started; wait for that, so that a
    // new daemon on the same roots does not meet the old one.
    const Clock::time_point containerdDeadline = Clock::now() + std::chrono::seconds(kStopBoundSeconds);
    // containerd is not our child, so waitpid cannot watch it and its pid is polled instead.
    while (ProcessExists(containerd) && Clock::now() < containerdDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs / 2));
    }
    if (ProcessExists(containerd)) ::kill(containerd, SIGKILL);
    ::unlink(socket_.c_str());
    if (!exited) return Fail("the daemon did not stop within " + std::to_string(kStopBoundSeconds) + " s");
    return true;
}

int PrivateEngine::Docker(const std::vector<std::string>& args, std::string* output) const
{
    std::vector<std::string> argv{"docker", "-H", DockerHost()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, output, false);
}

void PrivateEngine::Cleanup()
{
    if (Running()) {
        std::string ids;
        // Containers are removed while the daemon still answers; -a includes the stopped ones.
        if (Docker({"ps", "-aq"}, &ids) == 0 && !ids.empty()) {
            std::vector<std::string> argv{"rm", "-f"};
            std::istringstream list(ids);
            for (std::string id; list >> id;) argv.push_back(id);
            Docker(argv);
        }
        Stop();
    }
    // Clearing dir_ turns a second call into a no-op.
    if (!dir_.empty()) {
        RemoveFolder(dir_);
        dir_.clear();
    }
    if (bridgeMade_) {
        RemoveBridge(bridge_);
        bridgeMade_ = false;
    }
}

}  // namespace TestSupport
