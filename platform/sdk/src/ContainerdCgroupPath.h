#pragma once

#include <string_view>

#include "sdk/ProcessUtils.h"

// containerd's cgroup forms in one cgroup path, for ProcessUtils' parser.
namespace SDK::ContainerdCgroupPath {

// The candidate path names, with the engine Containerd, or engine None:
// "/<namespace>/<id>" (exactly two segments: containerd's default, no
// parent), "…/kubepods[/<qos>]/pod<uid>/<id>" (a kubelet-style parent,
// cgroupfs driver) and "…/cri-containerd-<id>.scope" (the systemd driver,
// with the pod's uid from a "kubepods…-pod<uid>.slice" parent). Ids and
// namespaces are containerd identifiers (IsIdentifier); a segment that is a
// systemd unit (".slice", ".scope", ".service", ".mount", ".socket") is no id,
// and "docker" or "libpod_parent" is no namespace (those folders are other
// engines' parents).
ProcessUtils::CgroupContainer Match(std::string_view path);

// Letters and digits with single ".", "_" or "-" between them, 1 to 76
// characters: what containerd accepts as a namespace or container id.
bool IsIdentifier(std::string_view text);

}  // namespace SDK::ContainerdCgroupPath
