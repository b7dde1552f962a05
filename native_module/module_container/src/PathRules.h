#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ContainerInfo.h"

// How a path seen inside a container becomes a path on the host. A path
// inside a container is always absolute: a relative one is taken as if it
// began with "/", so it can never be joined onto a host directory as text.
// ".." never climbs above the container's root, and every answer lies inside
// the container's root file system or inside one mount's source.
//
// MountCovers, NormalizeContainerPath, Locate and ToHostPath are pure
// functions of their arguments. Resolve also reads the container's files
// (lstat and readlink of host paths below the root file system and the
// mounts' sources) to follow symbolic links the way the container would; it
// never writes and never asks the engine.
namespace Engine::PathRules {

// The kernel's own limit of symbolic links followed in one lookup; one more
// fails the resolution.
constexpr int kMaxSymlinks = 40;

// Where a path inside a container lies on the host.
struct HostLocation {
    // The host directory the path lies under: the container's root file
    // system or the source of the mount that covers it.
    std::string root;
    // The rest of the path below root, without a leading "/"; "." for root
    // itself. Made to be opened from root with openat2 and RESOLVE_IN_ROOT.
    std::string relative;
    // root followed by the rest of the path: the host path of the file.
    std::string hostPath;
};

// True when a mount destination covers path at a component boundary: the
// path is the destination itself or continues with "/" after it, so /data
// covers /data/x but not /database. Trailing "/" of the destination is
// ignored, so "/" covers every absolute path. On success prefixLength is the
// number of leading characters of path that the mount's source replaces; on
// failure it is untouched.
bool MountCovers(const std::string& path, const std::string& destination, std::size_t& prefixLength);
// Resolves ".", ".." and repeated "/" as the container would, without
// following symbolic links: ".." at the root stays at the root, so no result
// climbs above "/". A relative path (the empty one included) is taken as if
// it began with "/", so the result is always absolute. A trailing "/" is
// kept.
std::string NormalizeContainerPath(const std::string& path);
// The host location of a path that is absolute and already normalised (as
// NormalizeContainerPath or Resolve leave it): the deepest covering mount
// wins (the first listed among equally deep ones) and its source replaces the
// destination; without one, rootfs is put in front of the path. False,
// location untouched, when no mount covers the path and rootfs is empty,
// since the answer would then name the host's own file.
bool Locate(const std::string& normalizedPath, const std::vector<MountPoint>& mounts, const std::string& rootfs,
            HostLocation& location);
// The lexical host path: path normalised, then located. Follows no link, so
// a link planted inside the container can lead a caller who opens the answer
// out of the container; Resolve does not. False, hostPath untouched, as for
// Locate.
bool ToHostPath(const std::string& path, const std::vector<MountPoint>& mounts, const std::string& rootfs,
                std::string& hostPath);
// The host location of the file the container itself would reach through
// path. Component by component, each prefix is located on the host (the
// mount's own root is taken as it is), examined with lstat, and a symbolic
// link is replaced by its target read with readlink: an absolute target
// starts again at the container's root, a relative one at the link's folder,
// and ".." never climbs above the container's root. A component that does not
// exist (or cannot be examined) ends the examination: the rest is joined as
// text, still clamped at the root. False, location untouched, after more than
// kMaxSymlinks links (a loop included), for a path holding a NUL byte, for a
// link whose target cannot be read, or when the resolved path lies under no
// mount and rootfs is empty.
//
// The answer is a snapshot: the container may change its links right after
// it. A caller that must be safe against that opens location.relative from
// location.root with openat2 and RESOLVE_IN_ROOT (or RESOLVE_BENEATH), so the
// kernel keeps every step inside root.
bool Resolve(const std::string& path, const std::vector<MountPoint>& mounts, const std::string& rootfs,
             HostLocation& location);

}  // namespace Engine::PathRules
