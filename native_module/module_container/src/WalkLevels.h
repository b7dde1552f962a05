#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "HandleWalk.h"

namespace Engine::HandleWalk {

// One component of a walk with the handle it holds.
struct Level {
    Step step;
    int fd = -1;             // -1: released, or not Real
    bool owned = false;      // opened by the walk (the root's and a layer's are not)
    bool directory = false;  // Real and a folder
};

// The components of a walk from the root down, with their handles. The
// handles of the kHeld deepest owned levels stay open; a shallower one is
// closed when a deeper level comes, and opened again when ".." returns to it.
// Each level also keeps the child last left through ".." (its stash, without
// a stash of its own), so that going down to it again costs no system call.
// Closes every handle it owns when it goes.
class WalkLevels {
public:
    explicit WalkLevels(Level root);
    ~WalkLevels();
    WalkLevels(const WalkLevels&) = delete;
    WalkLevels& operator=(const WalkLevels&) = delete;

    // The deepest level (the root when there is no other).
    Level& Top() { return levels_.back(); }
    // How many levels there are, the root included.
    std::size_t Size() const { return levels_.size(); }
    // The length of the resolved path ("/" and a name for each level).
    std::size_t Length() const { return length_; }
    // "/" and the names of the levels below the root, followed by "/" and
    // name: the path a child called name would have.
    std::string PathOf(const std::string& name) const;
    // True when the top's stash is the child called name: it was examined
    // and is no link, so "name/.." changes nothing.
    bool Stashed(std::string_view name) const;
    // Moves the top's stash into child when it is the child called name;
    // false, child untouched, otherwise.
    bool TakeStash(const std::string& name, Level& child);

    void Push(Level level);
    // ".." from the top: the top goes (kept as its parent's stash when it
    // holds a handle of its own), and a parent whose handle was released is
    // opened again, through ".." from the child or down from the nearest
    // level that holds one; every level so opened must be the one first seen
    // (device and inode). False when it is not.
    bool Ascend();
    // Back to the root alone (an absolute link target).
    void DropToRoot();
    // The steps, root first.
    std::vector<Step> Steps() const;

private:
    struct Stash {
        Level level;
        bool used = false;
    };

    bool Reopen(std::size_t index, int childFd);
    void Drop();
    void ReleaseStash(std::size_t index);

    std::vector<Level> levels_;
    std::vector<Stash> stashes_;  // stashes_[i]: the stash of levels_[i]
    std::size_t length_ = 0;
};

}  // namespace Engine::HandleWalk
