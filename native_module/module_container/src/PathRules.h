#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ContainerInfo.h"

// How a path seen inside a container becomes a path on the host: resolved
// inside the container first, then mapped through the deepest mount that
// covers it, else through the container's root file system. Pure functions
// of their arguments; they touch no file.
namespace Engine::PathRules {

// True when a mount destination covers path at a component boundary: the
// path is the destination itself or continues with "/" after it, so /data
// covers /data/x but not /database. Trailing "/" of the destination is
// ignored, so "/" covers every absolute path. On success prefixLength is the
// number of leading characters of path that the mount's source replaces; on
// failure it is untouched.
bool MountCovers(const std::string& path, const std::string& destination, std::size_t& prefixLength);
// Resolves ".", ".." and repeated "/" of an absolute path as the container
// would, without following symbolic links: ".." at the root stays at the
// root, so no result climbs above "/". A trailing "/" is kept. A relative or
// empty path is returned unchanged.
std::string NormalizeContainerPath(const std::string& path);
// The host path of path for a container with these mounts and this root
// file system: the path is normalised, then the deepest covering mount wins
// (the first listed among equally deep ones) and its source replaces the
// destination; without one, rootfs is put in front of it. False, hostPath
// untouched, when no mount covers the path and rootfs is empty, since the
// answer would then name the host's own file.
bool ToHostPath(const std::string& path, const std::vector<MountPoint>& mounts, const std::string& rootfs,
                std::string& hostPath);

}  // namespace Engine::PathRules
