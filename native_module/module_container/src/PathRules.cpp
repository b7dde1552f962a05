#include "PathRules.h"

#include <fcntl.h>
#include <unistd.h>

namespace Engine::PathRules {

namespace {

constexpr std::size_t kNone = std::string::npos;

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

HostLocation At(const std::string& root, const std::string& below, bool trailingSlash, bool containerRoot)
{
    HostLocation location;
    location.root = root;
    if (below.empty()) {
        location.relative = ".";
        location.hostPath = containerRoot || trailingSlash ? root + '/' : root;
        return location;
    }
    location.relative = trailingSlash ? below + '/' : below;
    location.hostPath = root + '/' + location.relative;
    return location;
}

bool ResolveIn(const std::string& path, const std::string& rootfs, int rootFd, const std::vector<std::string>& paths,
               const std::vector<HandleWalk::Layer>& layers, bool verify, HostLocation& location)
{
    HandleWalk::Walked walked;
    if (!HandleWalk::Walk(rootFd, layers, path, walked)) {
        return false;
    }
    const std::vector<HandleWalk::Step>& steps = walked.steps;
    const HandleWalk::Step& last = steps.back();
    const std::string& root = last.layer < 0 ? rootfs : paths[static_cast<std::size_t>(last.layer)];
    if (root.empty()) {
        return false;
    }
    if (verify) {
        // The deepest component that exists in the same tree must be, on the
        // host, exactly the file the walk found there.
        std::size_t existing = steps.size();
        while (existing > last.layerTop && steps[existing - 1].kind != HandleWalk::Kind::Real) {
            --existing;
        }
        if (existing > last.layerTop && steps[existing - 1].kind == HandleWalk::Kind::Real) {
            const std::string names = HandleWalk::NamesBelow(steps, last.layerTop, existing);
            HandleWalk::Identity id;
            if (!HandleWalk::IdentityWithoutLinks(AT_FDCWD, names.empty() ? root : root + '/' + names, id) ||
                id != steps[existing - 1].id) {
                return false;
            }
        }
    }
    location =
        At(root, HandleWalk::NamesBelow(steps, last.layerTop, steps.size()), walked.trailingSlash, last.layerTop == 0);
    return true;
}

bool Resolve(const std::string& path, const std::vector<MountPoint>& mounts, const std::string& rootfs,
             HostLocation& location)
{
    if (path.find('\0') != kNone) {
        return false;
    }
    // The sources as the engine named them: a host link in one of them was
    // resolved by the engine when it mounted it, so it is followed here too.
    const int rootFd = rootfs.empty() ? -1 : ::open(rootfs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::string> paths;
    std::vector<HandleWalk::Layer> layers;
    for (const MountPoint& mount : mounts) {
        paths.push_back(mount.source);
        layers.push_back(HandleWalk::Layer{mount.destination, ::open(mount.source.c_str(), O_PATH | O_CLOEXEC), true});
    }
    const bool found = ResolveIn(path, rootfs, rootFd, paths, layers, false, location);
    for (const HandleWalk::Layer& layer : layers) {
        if (layer.fd >= 0) {
            ::close(layer.fd);
        }
    }
    if (rootFd >= 0) {
        ::close(rootFd);
    }
    return found;
}

}  // namespace Engine::PathRules
