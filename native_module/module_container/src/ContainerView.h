#pragma once

#include <string>

#include "ContainerInfo.h"
#include "PathRules.h"

// Path answers taken from the container's own view of its files: what a
// process of the container opens at a path is the ground truth, and a host
// path is answered only when it is that same file (device and inode) at the
// moment of the answer.
//
// A running container (its main process alive: the pid recorded, with the
// start time noted when the record was stored) is walked from its root as
// the main process sees it, /proc/<pid>/root, on held handles
// (HandleWalk::Walk), so the kernel's own mounts of the container decide
// where each component lies: tmpfs, the engine's bind mounts of /etc/hosts,
// /etc/hostname and /etc/resolv.conf, mounts whose destinations go through
// links. The mount of the file (statx's mount id) is matched by the identity
// of its root to a source pinned when the record was stored (the root file
// system, a mount's source, an engine file); the host path is that source's
// pinned path followed by the rest, and it must open from "/" with
// RESOLVE_NO_SYMLINKS as the same file. Where no pinned source holds the file
// (a tmpfs, a mount the container made, a source the container redirected),
// the answer is the path through the container's root as the host opens it,
// /proc/<pid>/root/<path>, checked the same way. The root for openat2 is
// then /proc/<pid>/root and the relative path the resolved path.
//
// A container that does not run is walked over its pinned root file system
// and mount sources (PathRules::ResolveIn, verified); a source whose host
// path no longer opens without links as the pinned file is not used.
namespace Engine::ContainerView {

// Notes what path answers rely on, while the record is not shared yet: the
// start time of the main process, and the sources of the container's view
// (rootfsPin; mountPins: the mounts' sources in list order, then hostsPath,
// hostnamePath and resolvConfPath on /etc/hosts, /etc/hostname and
// /etc/resolv.conf), each with every link resolved and its device and inode
// when it exists. Sets sourcesPinned.
void PinSources(ContainerInfo& record);

// The location of the file the container sees at path (see above). False,
// location untouched, for a record that was never pinned, a path holding a
// NUL byte, a walk that fails (more than 40 links, a folder changed during
// the walk), a file no host path can be shown to name, or a resolved path
// under no source of a container without root file system.
bool Locate(const ContainerInfo& record, const std::string& path, PathRules::HostLocation& location);

}  // namespace Engine::ContainerView
