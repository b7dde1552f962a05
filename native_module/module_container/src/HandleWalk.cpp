/*
 * Resolves a container path on directory handles, with layers laid over their destinations. Walk
 * builds a Walker, whose constructor notes where the layers lie, and Run then takes one component
 * after another from the pending ones. Descend either pushes a level for the component or returns
 * a link's target, which Run puts in front of what is left. The levels become the steps of the
 * result, which the text helpers join into paths.
 */
#include "HandleWalk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "PendingComponents.h"
#include "WalkLevels.h"

namespace Engine::HandleWalk {

namespace {

// The type tells links and folders apart; inode and mount id go into the step. statx fills in the
// device numbers whatever the mask.
constexpr unsigned kStatxMask = STATX_TYPE | STATX_INO | STATX_MNT_ID;

// Pushes the components of text onto pending, last one first, so that the
// first component is on top. Empty components and "." mean nothing.
void PushComponents(const std::string& text, std::vector<std::string>& pending)
{
    // Scans from the end: "/a//b" pushes "b", skips the empty piece, then pushes "a".
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t slash = text.rfind('/', end - 1);
        const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
        const std::size_t length = end - start;
        if (length > 0 && !(length == 1 && text[start] == '.')) {
            pending.emplace_back(text, start, length);
        }
        if (slash == std::string::npos) {
            break;
        }
        end = slash;
    }
}

// A destination as the walk spells prefixes: "" for "/", else "/a/b".
std::string Spelled(const std::string& destination)
{
    // Works on text alone: "/a/./b/../c" becomes "/a/c", and a ".." at the root is dropped.
    std::vector<std::string> pending;
    PushComponents(destination, pending);
    std::vector<std::string> kept;
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        if (*it != "..") {
            kept.push_back(*it);
        } else if (!kept.empty()) {
            kept.pop_back();
        }
    }
    std::string text;
    for (const std::string& name : kept) {
        text += '/' + name;
    }
    return text;
}

// A walk over one root and its layers.
class Walker {
public:
    Walker(int root, const std::vector<Layer>& layers) : layers_(layers), levels_(RootLevel(root, layers)) {}

    bool Run(const std::string& path, Walked& walked)
    {
        // The constructor cannot report a failure, so a root that is unusable or cannot be
        // examined is refused here.
        if (broken_) {
            return false;
        }
        PendingComponents pending;
        pending.Push(path);
        int links = 0;
        std::string target;
        std::string_view name;
        while (pending.Next(name)) {
            if (name == "..") {
                if (!levels_.Ascend()) {
                    return false;
                }
                continue;
            }
            // A child examined before and no link: going in and out again
            // changes nothing ("d/../d/.." climbs nowhere).
            if (pending.NextIsDotDot() && levels_.Stashed(name)) {
                pending.SkipInAndOut(name);
                continue;
            }
            const Outcome outcome = Descend(std::string(name), target);
            // The length is checked after each component, so a path that grows too long on the way
            // fails even if a later ".." would shorten it.
            if (outcome == Outcome::Failed || levels_.Length() > kMaxResolvedLength) {
                return false;
            }
            if (outcome == Outcome::Link) {
                // The 41st link fails the walk, which also ends a loop such as a link to itself.
                if (++links > kMaxSymlinks) {
                    return false;
                }
                // Descend refuses an empty target, so there is a first character. A link gets no
                // level of its own, so a relative target goes on from the link's folder.
                if (target[0] == '/') {
                    levels_.DropToRoot();
                }
                pending.Push(target);
            }
        }
        // walked is written only from here on, so a failed walk leaves it untouched.
        walked.steps = levels_.Steps();
        walked.trailingSlash = !path.empty() && path.back() == '/';
        return true;
    }

private:
    enum class Outcome { Pushed, Link, Failed };

    // The root's level: the layer on "/" when there is one, else root; the
    // spelled destinations are noted on the way.
    Level RootLevel(int root, const std::vector<Layer>& layers)
    {
        for (std::size_t i = 0; i < layers.size(); ++i) {
            const std::string text = Spelled(layers[i].destination);
            at_.emplace(text, static_cast<int>(i));  // the first listed keeps the place
            std::size_t depth = 1;
            // "/a/b/c" notes "/a/b" and "/a" and ends with depth 3. The test for slash > 0 also
            // keeps slash - 1 from wrapping.
            for (std::size_t slash = text.rfind('/'); slash != std::string::npos && slash > 0;
                 slash = text.rfind('/', slash - 1)) {
                above_.insert(text.substr(0, slash));
                ++depth;
            }
            if (!text.empty()) {
                above_.insert("");
                maxDepth_ = std::max(maxDepth_, depth);
            }
        }
        Level top;
        const auto rootLayer = at_.find("");
        // A layer on "/" replaces the root handle even when its source is absent (fd -1).
        if (rootLayer != at_.end()) {
            const Layer& layer = layers[static_cast<std::size_t>(rootLayer->second)];
            top.step.layer = rootLayer->second;
            root = layer.fd;
            broken_ = !layer.usable;
        }
        top.fd = root;
        // A missing root is Virtual, not Missing, since layers may still hold files below it.
        top.step.kind = root >= 0 ? Kind::Real : Kind::Virtual;
        top.directory = root >= 0;
        if (root >= 0 && !IdentityOf(root, top.step.id, &top.step.mountId)) {
            broken_ = true;
        }
        return top;
    }

    Outcome Descend(const std::string& name, std::string& target)
    {
        Level child;
        if (levels_.TakeStash(name, child)) {
            levels_.Push(std::move(child));
            return Outcome::Pushed;
        }
        Level& parent = levels_.Top();
        child.step.name = name;
        // The child belongs to its parent's tree unless a layer starts at this very place.
        child.step.layer = parent.step.layer;
        child.step.layerTop = parent.step.layerTop;
        // Size() counts the root, so it equals the child's depth. With "/a/b" as the deepest
        // destination (2), children at depths 1 and 2 are looked up; deeper ones spare building
        // the prefix.
        const bool nearLayers = !layers_.empty() && levels_.Size() <= maxDepth_;
        const std::string prefix = nearLayers ? levels_.PathOf(name) : std::string();
        const bool layerBelow = nearLayers && above_.count(prefix) > 0;
        const Kind missing = layerBelow ? Kind::Virtual : Kind::Missing;
        const auto layer = nearLayers ? at_.find(prefix) : at_.end();
        // The layer is looked up before the parent's folder, so it hides whatever lies there and
        // works below a missing parent too.
        if (layer != at_.end()) {
            const Layer& source = layers_[static_cast<std::size_t>(layer->second)];
            if (!source.usable) {
                return Outcome::Failed;
            }
            child.step.layer = layer->second;
            // The index the child gets once it is pushed.
            child.step.layerTop = levels_.Size();
            child.fd = source.fd;
            // A source that is a file counts as a directory here as well; opening a name below it
            // gives ENOTDIR, which is taken as missing.
            child.directory = source.fd >= 0;
            child.step.kind = source.fd >= 0 ? Kind::Real : missing;
            if (source.fd >= 0 && !IdentityOf(source.fd, child.step.id, &child.step.mountId)) {
                return Outcome::Failed;
            }
            levels_.Push(std::move(child));
            return Outcome::Pushed;
        }
        // Below a file or a missing folder there is nothing to open, so the name is only joined as
        // text.
        if (!parent.directory) {
            child.step.kind = missing;
            levels_.Push(std::move(child));
            return Outcome::Pushed;
        }
        // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so the same handle
        // serves statx and readlinkat.
        const int fd = ::openat(parent.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // Only absence lets the walk go on; any other error, such as EACCES, says nothing
            // about what is there.
            if (errno != ENOENT && errno != ENOTDIR) {
                return Outcome::Failed;
            }
            child.step.kind = missing;
            levels_.Push(std::move(child));
            return Outcome::Pushed;
        }
        struct statx status {};
        if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kStatxMask, &status) != 0) {
            ::close(fd);
            return Outcome::Failed;
        }
        if (S_ISLNK(status.stx_mode)) {
            char buffer[PATH_MAX];
            const ssize_t length = ::readlinkat(fd, "", buffer, sizeof buffer);
            ::close(fd);
            // readlinkat cuts a long target without an error, so a full buffer may hold only part
            // of it and is refused.
            if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
                return Outcome::Failed;
            }
            target.assign(buffer, static_cast<std::size_t>(length));
            return Outcome::Link;
        }
        // From here the level owns the handle; the failing and link branches above closed it
        // themselves.
        child.fd = fd;
        child.owned = true;
        child.directory = S_ISDIR(status.stx_mode);
        child.step.kind = Kind::Real;
        child.step.id = Identity{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino};
        child.step.mountId = status.stx_mnt_id;
        levels_.Push(std::move(child));
        return Outcome::Pushed;
    }

    // A reference: the caller's vector must outlive the walker.
    const std::vector<Layer>& layers_;
    std::unordered_map<std::string, int> at_;  // spelled destination -> layer
    std::unordered_set<std::string> above_;    // every proper ancestor of a destination
    std::size_t maxDepth_ = 0;                 // the most components of a destination
    bool broken_ = false;
    // Must stay the last member: members are initialised in this order, and RootLevel, called for
    // this one, fills at_, above_, maxDepth_ and broken_.
    WalkLevels levels_;
};

}  // namespace

bool Walk(int root, const std::vector<Layer>& layers, const std::string& path, Walked& walked)
{
    // c_str() would end a name at the NUL, so another file than the one asked for would be opened.
    if (path.find('\0') != std::string::npos) {
        return false;
    }
    Walker walker(root, layers);
    return walker.Run(path, walked);
}

std::string ContainerPath(const std::vector<Step>& steps, std::size_t end)
{
    const std::string names = NamesBelow(steps, 0, end);
    return "/" + names;
}

std::string NamesBelow(const std::vector<Step>& steps, std::size_t from, std::size_t end)
{
    std::string text;
    // The step at from is left out: for root, "a", "b", "c", from 1 and end 4 give "b/c". An end
    // past the last step is cut to it.
    for (std::size_t i = from + 1; i < end && i < steps.size(); ++i) {
        if (!text.empty()) {
            text += '/';
        }
        text += steps[i].name;
    }
    return text;
}

bool IdentityOf(int fd, Identity& id, uint64_t* mountId)
{
    struct statx status {};
    // The empty name with AT_EMPTY_PATH examines the handle itself, so no path is looked up again.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kStatxMask, &status) != 0) {
        return false;
    }
    id = Identity{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino};
    if (mountId != nullptr) {
        *mountId = status.stx_mnt_id;
    }
    return true;
}

int OpenWithoutLinks(int dir, const std::string& path)
{
    // Zeroed because openat2 refuses a mode other than 0 when no file is created.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | O_NOFOLLOW;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
}

bool IdentityWithoutLinks(int dir, const std::string& path, Identity& id)
{
    const int fd = OpenWithoutLinks(dir, path);
    if (fd < 0) {
        return false;
    }
    // The handle is closed whether or not the identity could be read; id is set only on success.
    const bool known = IdentityOf(fd, id);
    ::close(fd);
    return known;
}

}  // namespace Engine::HandleWalk
