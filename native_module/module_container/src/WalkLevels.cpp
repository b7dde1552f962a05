/*
 * Keeps the components of a walk as a stack, with a stash array indexed by the same depth. Push
 * deepens the stack and closes the level that has fallen out of the held range; Ascend turns the
 * top into its parent's stash and, when the parent was closed, relies on Reopen to get the same
 * directory back. stashes_ grows with the stack but never shrinks, so the top's index is valid in
 * both.
 */
#include "WalkLevels.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace Engine::HandleWalk {

namespace {

void CloseIfOpen(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

WalkLevels::WalkLevels(Level root)
{
    levels_.push_back(std::move(root));
    stashes_.resize(1);
}

WalkLevels::~WalkLevels()
{
    DropToRoot();
    for (std::size_t i = 0; i < stashes_.size(); ++i) {
        ReleaseStash(i);
    }
}

std::string WalkLevels::PathOf(const std::string& name) const
{
    std::string text;
    for (std::size_t i = 1; i < levels_.size(); ++i) {
        text += '/' + levels_[i].step.name;
    }
    return text + '/' + name;
}

bool WalkLevels::Stashed(std::string_view name) const
{
    const Stash& stash = stashes_[levels_.size() - 1];
    return stash.used && stash.level.step.name == name;
}

bool WalkLevels::TakeStash(const std::string& name, Level& child)
{
    if (!Stashed(name)) {
        return false;
    }
    Stash& stash = stashes_[levels_.size() - 1];
    stash.used = false;
    // Moving a Level copies its integer fd, so it is the cleared used flag that stops ReleaseStash
    // from closing the handle child now holds.
    child = std::move(stash.level);
    return true;
}

void WalkLevels::Push(Level level)
{
    // The extra 1 is the slash: names "usr" and "lib" add 4 and 4, the length of "/usr/lib".
    length_ += level.step.name.size() + 1;
    levels_.push_back(std::move(level));
    if (stashes_.size() < levels_.size()) {
        stashes_.resize(levels_.size());
    }
    // One close per push is enough, since depth grows by one. If kHeld were 2, a fourth level
    // would give old = 1, leaving 2 and 3 open; old is at least 1, so the root is not touched.
    if (levels_.size() > kHeld + 1) {
        const std::size_t old = levels_.size() - 1 - kHeld;
        if (levels_[old].owned) {
            CloseIfOpen(levels_[old].fd);
            ReleaseStash(old);
        }
    }
}

bool WalkLevels::Ascend()
{
    if (levels_.size() == 1) {
        return true;
    }
    Level child = std::move(levels_.back());
    levels_.pop_back();
    length_ -= child.step.name.size() + 1;
    const std::size_t index = levels_.size() - 1;
    const Level& parent = levels_.back();
    const int from = child.fd;
    // A stash keeps no stash of its own, so the departing level's goes first.
    ReleaseStash(index + 1);
    if (child.owned && child.fd >= 0) {
        ReleaseStash(index);
        stashes_[index].level = std::move(child);
        stashes_[index].used = true;
    }
    return parent.step.kind != Kind::Real || parent.fd >= 0 || Reopen(index, from);
}

void WalkLevels::DropToRoot()
{
    while (levels_.size() > 1) {
        Drop();
    }
}

std::vector<Step> WalkLevels::Steps() const
{
    std::vector<Step> steps;
    steps.reserve(levels_.size());
    for (const Level& level : levels_) {
        steps.push_back(level.step);
    }
    return steps;
}

bool WalkLevels::Reopen(std::size_t index, int childFd)
{
    Identity id;
    if (childFd >= 0) {
        const int fd = ::openat(childFd, "..", O_PATH | O_CLOEXEC);
        // The directory may have been moved since it was first seen, and ".." would then lead to
        // another parent; a mismatch falls through to the descent by name.
        if (fd >= 0 && IdentityOf(fd, id) && id == levels_[index].step.id) {
            levels_[index].fd = fd;
            return true;
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Every level between one that holds a handle and index is Real: only
    // a layer's top (whose handle is never released) lies below a level
    // that is not.
    std::size_t base = index;
    while (base > 0 && levels_[base].fd < 0) {
        --base;
    }
    // The duplicate lets the loop close each handle it steps from without closing the base level's
    // own.
    int fd = levels_[base].fd >= 0 ? ::dup(levels_[base].fd) : -1;
    for (std::size_t i = base + 1; fd >= 0 && i <= index; ++i) {
        const int next = ::openat(fd, levels_[i].step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
        if (fd >= 0 && (!IdentityOf(fd, id) || id != levels_[i].step.id)) {
            CloseIfOpen(fd);
        }
    }
    levels_[index].fd = fd;
    return fd >= 0;
}

void WalkLevels::ReleaseStash(std::size_t index)
{
    Stash& stash = stashes_[index];
    if (stash.used) {
        CloseIfOpen(stash.level.fd);
        stash.used = false;
    }
}

void WalkLevels::Drop()
{
    Level& level = levels_.back();
    ReleaseStash(levels_.size() - 1);
    if (level.owned) {
        CloseIfOpen(level.fd);
    }
    length_ -= level.step.name.size() + 1;
    levels_.pop_back();
}

}  // namespace Engine::HandleWalk
