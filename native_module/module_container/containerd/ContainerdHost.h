#pragma once

#include <string>

// What containerd's runtime reads of the host itself, from /proc.
namespace Containerd::Host {

// The bundle folder of the task whose main process is mainPid: the working
// folder of its shim, the main process's parent
// ("<state>/io.containerd.runtime.v2.task/<namespace>/<id>"); empty when the
// parent is no containerd shim or its folder is not this container's.
std::string BundleOf(int mainPid, const std::string& ns, const std::string& id);

// The start of process pid as an RFC 3339 time (boot time and the process's
// start in clock ticks); empty when it cannot be read.
std::string ProcessStartedAt(int pid);

}  // namespace Containerd::Host
