// Path queries against a tree that stands for a container: a root file
// system "root" and two mount sources "vol1" and "vol2", with symbolic links
// of its own (absolute, climbing, a loop, into a mount, out of a mount) and
// six links whose targets come from the input. The input, cut at NUL bytes:
// the path, the destinations of vol1 and vol2 (empty: not mounted), then the
// targets of the links root/l0..l3, vol1/l4 and vol2/l5 (empty: no link), and
// a last part that, when it is "-", leaves the container without its root
// file system.
//
// A destination may lie below folders the root file system lacks ("/t/q/r"):
// the walk then goes on through them to the mount, and the links there are
// followed like any other.
//
// Every answer lies inside the root file system or one mount's source: its
// host path is that directory followed by components that are neither "."
// nor "..". An answer that follows the container's links also holds no
// symbolic link below that directory, so the host's kernel cannot be led
// anywhere else by it. The same holds for the answers of a record whose
// sources were pinned (a container that does not run).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ContainerView.h"
#include "FuzzInput.h"
#include "PathRules.h"

namespace {

constexpr std::size_t kLinkSlots = 6;
const char* const kSlots[kLinkSlots] = {"root/l0", "root/l1", "root/l2", "root/l3", "vol1/l4", "vol2/l5"};

// The tree, made once per process and removed at its exit.
class Tree {
public:
    Tree()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "path_fuzz_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        top = pattern;
        for (const char* dir : {"root/etc", "root/usr/lib", "root/tmp", "root/data", "vol1/sub", "vol2"}) {
            std::filesystem::create_directories(top + "/" + dir);
        }
        for (const char* file : {"root/etc/passwd", "root/usr/lib/libc.so", "vol1/f", "vol2/g"}) {
            std::ofstream(top + "/" + file) << "x";
        }
        Link("root/tmp/abs", "/etc/passwd");
        Link("root/tmp/climb", "../../../../../../etc/passwd");
        Link("root/lib64", "usr/lib");
        Link("root/loop", "/loop");
        Link("root/tmp/tovol", "/data/f");
        Link("vol1/up", "/");
        Link("vol1/back", "../../../../etc/passwd");
        Link("vol2/host", top + "/root/etc");
    }
    ~Tree()
    {
        std::error_code ignored;
        std::filesystem::remove_all(top, ignored);
    }

    void Link(const std::string& relative, const std::string& target) const
    {
        const std::string path = top + "/" + relative;
        ::unlink(path.c_str());
        if (!target.empty() && target.find('\0') == std::string::npos) {
            (void)::symlink(target.c_str(), path.c_str());
        }
    }

    std::string top;
};

const Tree& TheTree()
{
    static const Tree tree;
    return tree;
}

bool IsDotComponent(const std::string& component)
{
    return component == "." || component == "..";
}

// The checks on one answer; aborts on a violation. An answer of Resolve
// (followsLinks) must also hold no symbolic link below its root.
void CheckInside(const Engine::PathRules::HostLocation& location, const std::vector<std::string>& roots,
                 bool followsLinks)
{
    bool known = false;
    for (const std::string& root : roots) {
        known = known || (!root.empty() && location.root == root);
    }
    if (!known || location.hostPath.compare(0, location.root.size(), location.root) != 0) {
        std::abort();
    }
    const std::string tail = location.hostPath.substr(location.root.size());
    if (!tail.empty() && tail[0] != '/') {
        std::abort();
    }
    if (location.relative.empty() || location.relative[0] == '/') {
        std::abort();
    }
    // Walk the components below the root as the host's kernel would: none is
    // "." or "..", and none that exists is a symbolic link.
    std::string prefix = location.root;
    std::size_t start = 1;
    bool exists = true;
    while (start < tail.size()) {
        std::size_t end = tail.find('/', start);
        if (end == std::string::npos) {
            end = tail.size();
        }
        const std::string component = tail.substr(start, end - start);
        if (component.empty() || IsDotComponent(component)) {
            // An empty component is allowed only as the trailing "/".
            if (!(component.empty() && end == tail.size())) {
                std::abort();
            }
        }
        prefix += "/" + component;
        struct stat status {};
        if (followsLinks && exists && ::lstat(prefix.c_str(), &status) == 0) {
            if (S_ISLNK(status.st_mode)) {
                std::abort();
            }
        } else {
            exists = false;
        }
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Engine::PathRules;

    const Tree& tree = TheTree();
    const auto parts = FuzzInput::Parts(data, size, 3 + kLinkSlots + 1);
    const auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string(); };
    const std::string path = part(0);
    const std::string rootfs = part(3 + kLinkSlots) == "-" ? std::string() : tree.top + "/root";
    std::vector<Engine::MountPoint> mounts;
    const std::string sources[] = {tree.top + "/vol1", tree.top + "/vol2"};
    for (std::size_t i = 0; i < 2; ++i) {
        if (!part(1 + i).empty()) {
            mounts.push_back(Engine::MountPoint{sources[i], part(1 + i), "", true});
        }
    }
    for (std::size_t i = 0; i < kLinkSlots; ++i) {
        tree.Link(kSlots[i], part(3 + i));
    }
    const std::vector<std::string> roots{rootfs, sources[0], sources[1]};

    // An absolute or relative path resolves lexically to an absolute path
    // without "." or ".." components, and resolving it again changes nothing.
    const std::string normalized = NormalizeContainerPath(path);
    if (normalized.empty() || normalized[0] != '/' || NormalizeContainerPath(normalized) != normalized) {
        std::abort();
    }
    HostLocation lexical;
    if (Locate(normalized, mounts, rootfs, lexical)) {
        CheckInside(lexical, roots, false);
    }

    HostLocation location;
    if (Resolve(path, mounts, rootfs, location)) {
        CheckInside(location, roots, true);
    }

    Engine::ContainerInfo record;
    record.rootfs = rootfs;
    record.mounts = mounts;
    Engine::ContainerView::PinSources(record);
    HostLocation pinned;
    if (Engine::ContainerView::Locate(record, path, pinned)) {
        CheckInside(pinned, roots, true);
    }
    return 0;
}
