/*
 * Turns a container record into text with a name=value line per field, so that two records can be
 * compared as strings. Dump streams simple fields directly, hands lists of texts to List and loops
 * over the collections of pairs and structs itself. The order of the lines is fixed by the code.
 * Both functions are inline, so several test sources can include them.
 */
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "ContainerInfo.h"

namespace TestSupport {

// A list of texts as one line.
inline std::string List(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The bar goes before each item but the first: a and b give [a|b], and an empty list gives
        // [].
        out += (i ? "|" : "") + items[i];
    }
    return out + "]";
}

// Every member of a record, one per line, so that a mismatch shows as a diff.
inline std::string Dump(const Engine::ContainerInfo& r)
{
    std::ostringstream o;
    // A bool prints as 1 or 0, since boolalpha is not set. Each piece opens with the newline that
    // ends the line before it, so a new field can go anywhere in the chain.
    o << "running=" << r.running << "\nprivileged=" << r.privileged << "\npublishAllPorts=" << r.publishAllPorts
      << "\nhostsAgent=" << r.hostsAgent << "\ncontainerId=" << r.containerId << "\nname=" << r.name
      << "\npath=" << r.path << "\nargs=" << List(r.args) << "\nentrypoint=" << List(r.entrypoint)
      << "\nimageCmd=" << List(r.imageCmd) << "\nimageEntrypoint=" << List(r.imageEntrypoint)
      << "\nstorageDriver=" << r.storageDriver << "\nimageId=" << r.imageId << "\nimageName=" << r.imageName
      << "\ncapAdd=" << List(r.capAdd) << "\nnetworkMode=" << r.networkMode << "\npidMode=" << r.pidMode
      << "\nipcMode=" << r.ipcMode << "\nnetworkParent=" << r.networkParent << "\npidParent=" << r.pidParent
      << "\nipcParent=" << r.ipcParent << "\nsecurityOpt=" << List(r.securityOpt) << "\nnamespaces=";
    // Each pair is closed by a comma, the last one too; an empty collection leaves the bare name
    // and equals sign.
    for (const auto& ns : r.namespaces) {
        o << ns.first << ":" << ns.second << ",";
    }
    o << "\nports=";
    // Container port 80 published on 8080 over tcp with no host address gives (80,8080,tcp,).
    for (const auto& p : r.ports) {
        o << "(" << p.containerPort << "," << p.hostPort << "," << p.protocol << "," << p.hostIp << ")";
    }
    o << "\nsandboxKey=" << r.sandboxKey << "\nmounts=";
    // Values are told apart by position alone. An empty one still gets its comma, so the later
    // ones keep their places.
    for (const auto& m : r.mounts) {
        o << "(" << m.source << "," << m.destination << "," << m.mode << "," << m.rw << "," << m.type << "," << m.name
          << "," << m.propagation << ")";
    }
    o << "\nrootfs=" << r.rootfs << "\nmainPid=" << r.mainPid << "\nlabels=";
    // Labels come in the order of their collection, so a different order also shows as a mismatch.
    for (const auto& label : r.labels) {
        o << label.first << ":" << label.second << ",";
    }
    o << "\npodName=" << r.podName << "\npodNamespace=" << r.podNamespace << "\npodUid=" << r.podUid
      << "\nk8sContainerName=" << r.k8sContainerName << "\nisPodSandbox=" << r.isPodSandbox
      << "\ncomposeProject=" << r.composeProject << "\ncomposeService=" << r.composeService
      << "\nimageDigest=" << r.imageDigest << "\nuser=" << r.user << "\nreadonlyRootfs=" << r.readonlyRootfs
      << "\ncapDrop=" << List(r.capDrop) << "\nusernsMode=" << r.usernsMode << "\nutsMode=" << r.utsMode
      << "\ncgroupnsMode=" << r.cgroupnsMode << "\nappArmorProfile=" << r.appArmorProfile
      << "\ndevices=" << List(r.devices) << "\nstartedAt=" << r.startedAt << "\nrestartCount=" << r.restartCount
      << "\nhealthStatus=" << r.healthStatus << "\nimageRef=" << r.imageRef << "\nhostname=" << r.hostname
      << "\nnetworks=";
    for (const auto& n : r.networks) {
        o << "(" << n.name << "," << n.ipAddress << "," << n.ipv6Address << "," << n.macAddress << ")";
    }
    o << "\ncreatedAt=" << r.createdAt << "\nfinishedAt=" << r.finishedAt << "\nexitCode=" << r.exitCode
      << "\noomKilled=" << r.oomKilled << "\nstatus=" << r.status << "\nmemoryLimit=" << r.memoryLimit
      << "\nmemorySwapLimit=" << r.memorySwapLimit << "\ncpuShares=" << r.cpuShares << "\ncpuQuota=" << r.cpuQuota
      << "\ncpuPeriod=" << r.cpuPeriod << "\ncpusetCpus=" << r.cpusetCpus << "\npidsLimit=" << r.pidsLimit
      << "\ntmpfsMounts=";
    for (const auto& t : r.tmpfsMounts) {
        o << "(" << t.destination << "," << t.options << ")";
    }
    o << "\ndeviceMappings=";
    for (const auto& d : r.deviceMappings) {
        o << "(" << d.pathOnHost << "," << d.pathInContainer << "," << d.permissions << ")";
    }
    // Ends the last field's line, so the text closes with a newline.
    o << "\n";
    return o.str();
}

}  // namespace TestSupport
