#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ContainerRuntime.h"

namespace Engine {

// Which engines the module watches and on which sockets, found as users
// expect their tools to find them:
// - Docker: the setting container_module.docker_socket, else DOCKER_HOST
//   (unix:// only), else /var/run/docker.sock;
// - Podman: the setting container_module.podman_socket, else CONTAINER_HOST
//   (Podman's own variable; unix:// only, another scheme is ignored with one
//   warning), else /run/podman/podman.sock;
// - containerd: the setting container_module.containerd_socket, else
//   /run/containerd/containerd.sock (k3s's is
//   /run/k3s/containerd/containerd.sock), watching the namespaces of
//   container_module.containerd_namespaces, else every one but "moby".
//   containerd's runtime links gRPC, so it is made by a maker that the
//   plug-in registers (SetContainerdMaker); without one, containerd is not
//   watched.
// A setting that is empty turns that engine off. Every other engine is kept
// whether it answers or not: one that is absent at the start is picked up
// when its socket starts answering (the owner probes each one per cycle, see
// ContainerRuntime::Probe), so nothing here waits on an engine.
namespace RuntimeDiscovery {

// The socket of each engine, or nullopt when it is turned off. The
// environment is read at each call.
std::optional<std::string> DockerSocket(const std::optional<std::string>& setting);
std::optional<std::string> PodmanSocket(const std::optional<std::string>& setting);
std::optional<std::string> ContainerdSocket(const std::optional<std::string>& setting);
// The namespaces a comma-separated setting names (blanks around each one
// and empty entries dropped); empty: every namespace.
std::vector<std::string> ContainerdNamespaces(const std::optional<std::string>& setting);

// Makes the runtime of a containerd on socket, watching namespaces (empty:
// every one but "moby").
using ContainerdMaker = std::unique_ptr<ContainerRuntime> (*)(const std::string& socket,
                                                              const std::vector<std::string>& namespaces);
// Registers the maker (null: none); any thread, before Find.
void SetContainerdMaker(ContainerdMaker maker);
ContainerdMaker GetContainerdMaker();

// One runtime object per engine that is not turned off: Docker, Podman,
// containerd. Both Docker API engines named on one socket (DOCKER_HOST at
// Podman's socket, the usual way of pointing Docker's tools at Podman) are
// one engine, Podman, with a warning.
std::vector<std::unique_ptr<ContainerRuntime>> Find(const std::optional<std::string>& dockerSetting,
                                                    const std::optional<std::string>& podmanSetting,
                                                    const std::optional<std::string>& containerdSetting = std::nullopt,
                                                    const std::optional<std::string>& namespacesSetting = std::nullopt);

}  // namespace RuntimeDiscovery

}  // namespace Engine
