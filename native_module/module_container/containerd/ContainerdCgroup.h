#pragma once

#include <string>

// The cgroup paths containerd's containers run under, read from the text of
// /proc/<pid>/cgroup. None of them proves a container: "/<namespace>/<id>"
// looks like any two-level cgroup, and a kubelet-style path holds whatever id
// its runtime gave. Every match is therefore a candidate that the engine must
// confirm (the namespace, or any namespace, has a container of that id)
// before a process is attributed to it.
namespace ContainerdCgroup {

enum class CgroupForm {
    None,        // no line of the text has one of the forms
    Namespaced,  // "/<namespace>/<id>": containerd's default, no parent
    Kubepods,    // "…/kubepods[/<qos>]/pod<uid>/<id>": a kubelet-style parent (cgroupfs)
    Scope,       // "…/cri-containerd-<id>.scope": the systemd cgroup driver
};

struct CgroupMatch {
    CgroupForm form = CgroupForm::None;
    std::string id;
    // The namespace of a Namespaced match; empty for the other forms (any
    // namespace may hold the id).
    std::string ns;
    // The pod's uid when the path names it ("pod<uid>", or a systemd slice's
    // "-pod<uid>.slice" with its "_" given back as "-"); empty otherwise.
    std::string podUid;
};

// The first line of cgroupText (cgroup v1 "N:controllers:path" or v2
// "0::path" lines) whose path has one of the forms. Ids and namespaces must
// be containerd identifiers (letters and digits, single ".", "_" or "-"
// between them, at most 76 characters); a segment ending in ".slice",
// ".scope", ".service", ".mount" or ".socket" is a systemd unit, not an id.
CgroupMatch ParseCgroup(const std::string& cgroupText);

// The same for one cgroup path ("/k8s.io/web").
CgroupMatch ParseCgroupPath(const std::string& path);

// True when text is a containerd identifier (see ParseCgroup).
bool IsIdentifier(const std::string& text);

}  // namespace ContainerdCgroup
