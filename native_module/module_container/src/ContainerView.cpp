#include "ContainerView.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "HandleWalk.h"
#include "sdk/ProcessUtils.h"

namespace Engine::ContainerView {

namespace {

// Closes a handle when it goes out of scope.
class Handle {
public:
    explicit Handle(int fd = -1) : fd_(fd) {}
    ~Handle()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    int Get() const { return fd_; }

private:
    int fd_;
};

PinnedSource Pin(const std::string& destination, const std::string& path)
{
    PinnedSource pin;
    pin.destination = destination;
    pin.path = path;
    char resolved[PATH_MAX];
    struct stat status {};
    if (!path.empty() && ::realpath(path.c_str(), resolved) != nullptr && ::lstat(resolved, &status) == 0) {
        pin.path = resolved;
        pin.present = true;
        pin.device = status.st_dev;
        pin.inode = status.st_ino;
    }
    return pin;
}

HandleWalk::Identity IdentityOf(const PinnedSource& pin)
{
    return HandleWalk::Identity{pin.device, pin.inode};
}

// A pinned source as the walk of a container that does not run takes it:
// its handle when it still opens without links as the pinned file; none,
// but usable, when it was missing and still is; unusable otherwise.
HandleWalk::Layer LayerOf(const PinnedSource& pin, std::vector<Handle>& handles)
{
    HandleWalk::Layer layer{pin.destination, -1, true};
    struct stat status {};
    if (!pin.present) {
        layer.usable = pin.path.empty() || (::lstat(pin.path.c_str(), &status) != 0 && errno == ENOENT);
        return layer;
    }
    HandleWalk::Identity id;
    const int fd = HandleWalk::OpenWithoutLinks(AT_FDCWD, pin.path);
    handles.emplace_back(fd);
    if (fd < 0 || !HandleWalk::IdentityOf(fd, id) || id != IdentityOf(pin)) {
        layer.usable = false;
        return layer;
    }
    layer.fd = fd;
    return layer;
}

bool InStoppedView(const ContainerInfo& record, const std::string& path, PathRules::HostLocation& location)
{
    std::vector<Handle> handles;
    handles.reserve(record.mountPins.size() + 1);
    const HandleWalk::Layer root = LayerOf(record.rootfsPin, handles);
    if (!root.usable) {
        return false;
    }
    std::vector<std::string> paths;
    std::vector<HandleWalk::Layer> layers;
    for (const PinnedSource& pin : record.mountPins) {
        paths.push_back(pin.path);
        layers.push_back(LayerOf(pin, handles));
    }
    return PathRules::ResolveIn(path, record.rootfsPin.path, root.fd, paths, layers, true, location);
}

// The root of the container's main process, when the pid still belongs to
// the process whose start time was noted.
Handle OpenMainRoot(const ContainerInfo& record)
{
    if (record.mainPid <= 0 || record.mainPidStartTime == 0) {
        return Handle();
    }
    // The folder is opened first: should the pid pass to another process
    // after the check, the handle still names the first, and its root is
    // then gone rather than another process's.
    const Handle process(::open(("/proc/" + std::to_string(record.mainPid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (process.Get() < 0 || !SDK::ProcessUtils::IsSameProcessAlive(record.mainPid, record.mainPidStartTime)) {
        return Handle();
    }
    return Handle(::openat(process.Get(), "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The pinned source whose file is the root of the mount at steps[top].
const PinnedSource* PinOfMount(const ContainerInfo& record, const HandleWalk::Identity& id, bool containerRoot)
{
    if (containerRoot) {
        return record.rootfsPin.present && IdentityOf(record.rootfsPin) == id ? &record.rootfsPin : nullptr;
    }
    for (const PinnedSource& pin : record.mountPins) {
        if (pin.present && IdentityOf(pin) == id) {
            return &pin;
        }
    }
    return nullptr;
}

bool InRunningView(const ContainerInfo& record, int root, const std::string& path, PathRules::HostLocation& location)
{
    HandleWalk::Walked walked;
    if (!HandleWalk::Walk(root, {}, path, walked)) {
        return false;
    }
    const std::vector<HandleWalk::Step>& steps = walked.steps;
    // The deepest component that exists, and the top of the mount it lies on.
    std::size_t existing = steps.size() - 1;
    while (existing > 0 && steps[existing].kind != HandleWalk::Kind::Real) {
        --existing;
    }
    std::size_t top = existing;
    while (top > 0 && steps[top - 1].mountId == steps[existing].mountId) {
        --top;
    }
    const HandleWalk::Identity& file = steps[existing].id;
    const std::string procRoot = "/proc/" + std::to_string(record.mainPid) + "/root";
    const std::string inView = HandleWalk::NamesBelow(steps, 0, steps.size());
    HandleWalk::Identity id;

    PathRules::HostLocation answer;
    const PinnedSource* pin = PinOfMount(record, steps[top].id, top == 0);
    const std::string names = HandleWalk::NamesBelow(steps, top, existing + 1);
    if (pin != nullptr &&
        HandleWalk::IdentityWithoutLinks(AT_FDCWD, names.empty() ? pin->path : pin->path + '/' + names, id) &&
        id == file) {
        answer =
            PathRules::At(pin->path, HandleWalk::NamesBelow(steps, top, steps.size()), walked.trailingSlash, top == 0);
    } else {
        const std::string fromRoot = HandleWalk::NamesBelow(steps, 0, existing + 1);
        if (!HandleWalk::IdentityWithoutLinks(root, fromRoot.empty() ? "." : fromRoot, id) || id != file) {
            return false;
        }
        answer = PathRules::At(procRoot, inView, walked.trailingSlash, true);
    }
    // openat2 with RESOLVE_IN_ROOT from the container's root reaches the
    // container's file whatever the container changes afterwards.
    const PathRules::HostLocation inRoot = PathRules::At(procRoot, inView, walked.trailingSlash, true);
    location.root = inRoot.root;
    location.relative = inRoot.relative;
    location.hostPath = std::move(answer.hostPath);
    return true;
}

}  // namespace

void PinSources(ContainerInfo& record)
{
    if (record.mainPid > 0 && record.mainPidStartTime == 0) {
        SDK::ProcessUtils::GetProcessStartTime(record.mainPid, record.mainPidStartTime);
    }
    record.rootfsPin = Pin("/", record.rootfs);
    record.mountPins.clear();
    for (const MountPoint& mount : record.mounts) {
        record.mountPins.push_back(Pin(mount.destination, mount.source));
    }
    const std::pair<const char*, const std::string*> engineFiles[] = {{"/etc/hosts", &record.hostsPath},
                                                                      {"/etc/hostname", &record.hostnamePath},
                                                                      {"/etc/resolv.conf", &record.resolvConfPath}};
    for (const auto& file : engineFiles) {
        if (!file.second->empty()) {
            record.mountPins.push_back(Pin(file.first, *file.second));
        }
    }
    record.sourcesPinned = true;
}

bool Locate(const ContainerInfo& record, const std::string& path, PathRules::HostLocation& location)
{
    if (!record.sourcesPinned || path.find('\0') != std::string::npos) {
        return false;
    }
    const Handle root = OpenMainRoot(record);
    if (root.Get() >= 0) {
        return InRunningView(record, root.Get(), path, location);
    }
    return InStoppedView(record, path, location);
}

}  // namespace Engine::ContainerView
