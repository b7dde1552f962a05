#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ContainerInfo.h"
#include "HandleWalk.h"

// How a path seen inside a container becomes a path on the host. A path
// inside a container is always absolute: a relative one is taken as if it
// began with "/", so it can never be joined onto a host directory as text.
// ".." never climbs above the container's root, and every answer lies inside
// the container's root file system or inside one mount's source.
//
// MountCovers, NormalizeContainerPath, Locate, ToHostPath and At are pure
// functions of their arguments. Resolve and ResolveIn also read the
// container's files (a walk on held handles below the root file system and
// the mounts' sources, HandleWalk) to follow symbolic links the way the
// container would; they never write and never ask the engine.
namespace Engine::PathRules {

// The kernel's own limit of symbolic links followed in one lookup; one more
// fails the resolution.
constexpr int kMaxSymlinks = HandleWalk::kMaxSymlinks;

// Where a path inside a container lies on the host.
struct HostLocation {
    // The directory to open the file from: the container's root file system
    // or the source of the mount that covers it (for a running container,
    // its root as its main process sees it, /proc/<pid>/root).
    std::string root;
    // The rest of the path below root, without a leading "/"; "." for root
    // itself. Made to be opened from root with openat2 and RESOLVE_IN_ROOT.
    std::string relative;
    // The host path of the file: a host directory followed by the rest of
    // the path (root followed by relative, but for a running container).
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
// path, the root file system and the mounts' sources taken as the engine
// names them (a host link in a source is followed, as the engine followed it
// when it mounted it). The path is walked on held handles (HandleWalk) with
// each source put in place of its destination: a symbolic link is replaced
// by its target (an absolute one starts again at the container's root, a
// relative one at the link's folder) and ".." never climbs above the
// container's root. A component that does not exist ends the examination
// (the rest is joined as text, still clamped at the root) unless a mount lies
// below it: the engine makes the folders up to a mount's destination, so the
// walk goes on to the mount and examines what lies there. False, location
// untouched, as HandleWalk::Walk fails, or when the resolved path lies under
// no mount and rootfs is empty.
//
// The answer is a snapshot: the container may change its links right after
// it. A caller that must be safe against that opens location.relative from
// location.root with openat2 and RESOLVE_IN_ROOT (or RESOLVE_BENEATH), so the
// kernel keeps every step inside root.
bool Resolve(const std::string& path, const std::vector<MountPoint>& mounts, const std::string& rootfs,
             HostLocation& location);
// The walk of Resolve over handles the caller opened: rootFd for rootfs (-1:
// missing), and layers whose host paths are paths (one for each layer, in
// order). With verify, the deepest component that exists below the answer's
// directory is opened again from the host's "/" with RESOLVE_NO_SYMLINKS and
// must be the file the walk found (device and inode), else the answer is
// false. None of the handles is closed.
bool ResolveIn(const std::string& path, const std::string& rootfs, int rootFd, const std::vector<std::string>& paths,
               const std::vector<HandleWalk::Layer>& layers, bool verify, HostLocation& location);
// The location of the names below (joined with "/", empty for root itself)
// under root: relative is below or "."; hostPath is root followed by "/" and
// below. trailingSlash keeps a final "/" (a directory asked as such);
// containerRoot gives the container's root its "/" as well.
HostLocation At(const std::string& root, const std::string& below, bool trailingSlash, bool containerRoot);

}  // namespace Engine::PathRules
