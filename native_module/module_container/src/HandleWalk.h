#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A path inside a container resolved the way the kernel resolves it, one
// component at a time on held directory handles: each component is opened
// with openat(O_PATH | O_NOFOLLOW) from the handle of its folder and examined
// with statx, a symbolic link is read with readlinkat and replaced by its
// target (an absolute one starts again at the root, a relative one at the
// link's folder), and ".." never climbs above the root. No component is ever
// looked up again from "/", so a walk costs a few system calls per component
// however long the host paths are, and a link can never lead it outside the
// root it was given.
//
// Going down to a folder just left by ".." reuses the handle kept from the
// first visit, so a target that climbs and comes down again ("d/../d/..")
// costs no system call per step. The handles of the kHeld deepest folders
// stay open; a folder above them is opened again through ".." from its child
// and must still be the folder first seen (device and inode), else the walk
// fails.
namespace Engine::HandleWalk {

// The kernel's own limit of symbolic links followed in one lookup; one more
// fails the walk.
constexpr int kMaxSymlinks = 40;
// How many folder handles of one walk stay open at most (besides the root's
// and the layers').
constexpr std::size_t kHeld = 32;
// The longest resolved path a walk answers; longer is refused, since no
// caller could open it in one call either.
constexpr std::size_t kMaxResolvedLength = 4096;

// What a file is on the host: its device and inode.
struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const Identity& other) const { return device == other.device && inode == other.inode; }
    bool operator!=(const Identity& other) const { return !(*this == other); }
};

// A folder put in place of a container path, where the view is composed
// rather than the kernel's (a container that does not run): a mount's source
// over its destination.
struct Layer {
    std::string destination;  // absolute; "." and ".." are resolved here, links are not
    int fd = -1;              // O_PATH handle of the source; -1: absent, its tree is joined as text
    bool usable = true;       // false: a walk that enters the layer fails
};

enum class Kind {
    Real,     // exists and was examined
    Virtual,  // missing, but a layer lies below it, so the walk goes on
    Missing,  // missing (or below a file): the rest is joined as text
};

// One component of the resolved path.
struct Step {
    std::string name;  // empty for the root
    Kind kind = Kind::Missing;
    Identity id;               // Real only
    uint64_t mountId = 0;      // Real only: the mount it lies on (statx)
    int layer = -1;            // the layer whose tree holds it; -1: the root's
    std::size_t layerTop = 0;  // the index of the step where that tree begins
};

struct Walked {
    std::vector<Step> steps;     // steps[0] is the root; none is a link
    bool trailingSlash = false;  // the path asked ended with "/"
};

// Resolves path (a relative one counts from the root) from root, an O_PATH
// handle of a folder (-1: the root is missing; only layers hold files), with
// layers put in place of their destinations (the deepest one wins, the first
// listed among equal ones). Neither root nor the layers' handles are closed.
// False, walked untouched, after more than kMaxSymlinks links, for a link
// whose target cannot be read, a component that cannot be examined (other
// than a missing one), a folder changed under the walk, an unusable layer
// entered, a NUL byte in path, or a resolved path longer than
// kMaxResolvedLength.
bool Walk(int root, const std::vector<Layer>& layers, const std::string& path, Walked& walked);

// "/" followed by the names of steps [1, end), joined with "/"; "/" alone
// for end <= 1.
std::string ContainerPath(const std::vector<Step>& steps, std::size_t end);
// The names of steps (from, end) joined with "/"; empty when there are none.
std::string NamesBelow(const std::vector<Step>& steps, std::size_t from, std::size_t end);
// The identity of what fd refers to (a link itself, not its target), with
// the mount it lies on when mountId is not null. False when statx fails.
bool IdentityOf(int fd, Identity& id, uint64_t* mountId = nullptr);
// Opens path from dir (AT_FDCWD for an absolute path) with O_PATH and
// RESOLVE_NO_SYMLINKS: no link of any kind anywhere on the way, the last
// component included. -1 with errno set when it cannot be opened so.
int OpenWithoutLinks(int dir, const std::string& path);
// The identity of what OpenWithoutLinks opens; false when it cannot.
bool IdentityWithoutLinks(int dir, const std::string& path, Identity& id);

}  // namespace Engine::HandleWalk
