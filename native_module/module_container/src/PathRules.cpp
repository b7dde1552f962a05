#include "PathRules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace Engine::PathRules {

namespace {

constexpr std::size_t kNone = std::string::npos;

// The longest link target readlink may hand back whole; a longer one would
// come back cut short.
constexpr std::size_t kMaxLinkTarget = PATH_MAX;

bool EndsWithSlash(const std::string& path)
{
    return !path.empty() && path.back() == '/';
}

// Pushes the components of text onto pending, last one first, so that the
// first component is on top. Empty components and "." mean nothing and are
// left out.
void PushComponents(const std::string& text, std::vector<std::string>& pending)
{
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t slash = text.rfind('/', end - 1);
        const std::size_t start = slash == kNone ? 0 : slash + 1;
        const std::size_t length = end - start;
        if (length > 0 && !(length == 1 && text[start] == '.')) {
            pending.emplace_back(text, start, length);
        }
        if (slash == kNone) {
            break;
        }
        end = slash;
    }
}

// The mount whose destination covers path most deeply; among equally deep
// ones the first listed, since the engine lists mounts in no useful order.
// Null when none covers it.
const MountPoint* DeepestMount(const std::string& path, const std::vector<MountPoint>& mounts,
                               std::size_t& prefixLength)
{
    const MountPoint* best = nullptr;
    for (const MountPoint& mount : mounts) {
        std::size_t length = 0;
        if (MountCovers(path, mount.destination, length) && (best == nullptr || length > prefixLength)) {
            best = &mount;
            prefixLength = length;
        }
    }
    return best;
}

// A resolved path inside the container, kept as text ("" for the root) with
// the length it had before each of its components, so that ".." and a
// followed link drop the last component without parsing again.
class ResolvedPath {
public:
    void Push(const std::string& component)
    {
        ends_.push_back(text_.size());
        text_ += '/';
        text_ += component;
    }
    void Pop()
    {
        if (!ends_.empty()) {
            text_.resize(ends_.back());
            ends_.pop_back();
        }
    }
    void Clear()
    {
        text_.clear();
        ends_.clear();
    }
    std::size_t Depth() const { return ends_.size(); }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
    std::vector<std::size_t> ends_;
};

enum class Component { Present, Missing, Link, Unreadable };

// What the container finds at path (absolute, normalised, no links above
// its last component): a link (its target in target), something else, or
// nothing. The mount's own root is taken as present: the engine resolved
// the source when it mounted it, so a link there is the host's, not the
// container's. A prefix that lies under no mount while rootfs is empty cannot
// be examined and counts as present; the answer then depends on a mount
// further down.
Component Examine(const std::string& path, const std::vector<MountPoint>& mounts, const std::string& rootfs,
                  std::string& target)
{
    std::size_t prefixLength = 0;
    const MountPoint* mount = DeepestMount(path, mounts, prefixLength);
    std::string hostPath;
    if (mount != nullptr) {
        if (prefixLength >= path.size()) {
            return Component::Present;
        }
        hostPath = mount->source;
        hostPath.append(path, prefixLength, kNone);
    } else if (rootfs.empty()) {
        return Component::Present;
    } else {
        hostPath = rootfs + path;
    }

    struct stat status {};
    if (::lstat(hostPath.c_str(), &status) != 0) {
        return Component::Missing;
    }
    if (!S_ISLNK(status.st_mode)) {
        return Component::Present;
    }
    char buffer[kMaxLinkTarget];
    const ssize_t length = ::readlink(hostPath.c_str(), buffer, sizeof buffer);
    if (length < 0) {
        // Changed since the lstat: gone, or no longer a link.
        if (errno == ENOENT || errno == ENOTDIR) {
            return Component::Missing;
        }
        return errno == EINVAL ? Component::Present : Component::Unreadable;
    }
    if (length == 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        return Component::Unreadable;
    }
    target.assign(buffer, static_cast<std::size_t>(length));
    return Component::Link;
}

}  // namespace

bool MountCovers(const std::string& path, const std::string& destination, std::size_t& prefixLength)
{
    std::size_t length = destination.size();
    while (length > 0 && destination[length - 1] == '/') {
        --length;
    }
    if (path.size() < length || path.compare(0, length, destination, 0, length) != 0) {
        return false;
    }
    if (length > 0 && path.size() > length && path[length] != '/') {
        return false;
    }
    prefixLength = length;
    return true;
}

std::string NormalizeContainerPath(const std::string& path)
{
    std::vector<std::string> pending;
    PushComponents(path, pending);
    ResolvedPath resolved;
    while (!pending.empty()) {
        if (pending.back() == "..") {
            resolved.Pop();
        } else {
            resolved.Push(pending.back());
        }
        pending.pop_back();
    }
    if (resolved.Depth() == 0) {
        return "/";
    }
    // A directory keeps its trailing "/".
    return EndsWithSlash(path) ? resolved.Text() + '/' : resolved.Text();
}

bool Locate(const std::string& normalizedPath, const std::vector<MountPoint>& mounts, const std::string& rootfs,
            HostLocation& location)
{
    std::size_t prefixLength = 0;
    const MountPoint* mount = DeepestMount(normalizedPath, mounts, prefixLength);
    if (mount == nullptr && rootfs.empty()) {
        return false;
    }
    if (mount == nullptr) {
        prefixLength = 0;
    }
    const std::string& root = mount != nullptr ? mount->source : rootfs;
    std::size_t relativeStart = prefixLength;
    while (relativeStart < normalizedPath.size() && normalizedPath[relativeStart] == '/') {
        ++relativeStart;
    }
    location.root = root;
    location.relative = relativeStart < normalizedPath.size() ? normalizedPath.substr(relativeStart) : ".";
    location.hostPath = root;
    location.hostPath.append(normalizedPath, prefixLength, kNone);
    return true;
}

bool ToHostPath(const std::string& path, const std::vector<MountPoint>& mounts, const std::string& rootfs,
                std::string& hostPath)
{
    HostLocation location;
    if (!Locate(NormalizeContainerPath(path), mounts, rootfs, location)) {
        return false;
    }
    hostPath = std::move(location.hostPath);
    return true;
}

bool Resolve(const std::string& path, const std::vector<MountPoint>& mounts, const std::string& rootfs,
             HostLocation& location)
{
    // The system calls would see the path cut at the NUL, not the path asked.
    if (path.find('\0') != kNone) {
        return false;
    }
    std::vector<std::string> pending;
    PushComponents(path, pending);
    ResolvedPath resolved;
    // The depth of the first component that does not exist: nothing below it
    // can exist either, so it is joined as text until ".." climbs above it.
    std::size_t missingDepth = kNone;
    int links = 0;
    std::string target;

    while (!pending.empty()) {
        const std::string component = std::move(pending.back());
        pending.pop_back();
        if (component == "..") {
            // Every component kept is a folder or a name that does not exist,
            // never a link, so its parent is the kept path without it.
            resolved.Pop();
            if (missingDepth != kNone && resolved.Depth() <= missingDepth) {
                missingDepth = kNone;
            }
            continue;
        }
        resolved.Push(component);
        if (missingDepth != kNone) {
            continue;
        }
        switch (Examine(resolved.Text(), mounts, rootfs, target)) {
        case Component::Present:
            break;
        case Component::Missing:
            missingDepth = resolved.Depth() - 1;
            break;
        case Component::Unreadable:
            // A link whose target cannot be read cannot be followed, and
            // joining its name would lead the host's kernel through it.
            return false;
        case Component::Link:
            if (++links > kMaxSymlinks) {
                return false;
            }
            resolved.Pop();
            if (target[0] == '/') {
                resolved.Clear();
            }
            PushComponents(target, pending);
            break;
        }
    }

    std::string normalized = resolved.Depth() == 0 ? std::string("/") : resolved.Text();
    if (resolved.Depth() > 0 && EndsWithSlash(path)) {
        normalized += '/';
    }
    return Locate(normalized, mounts, rootfs, location);
}

}  // namespace Engine::PathRules
