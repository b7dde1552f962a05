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
//   warning), else /run/podman/podman.sock.
// A setting that is empty turns that engine off. Every other engine is kept
// whether it answers or not: one that is absent at the start is picked up
// when its socket starts answering (the owner probes each one per cycle, see
// ContainerRuntime::Probe), so nothing here waits on an engine.
namespace RuntimeDiscovery {

// The socket of each engine, or nullopt when it is turned off. The
// environment is read at each call.
std::optional<std::string> DockerSocket(const std::optional<std::string>& setting);
std::optional<std::string> PodmanSocket(const std::optional<std::string>& setting);

// One runtime object per engine that is not turned off, Docker first. Both
// engines named on one socket (DOCKER_HOST at Podman's socket, the usual way
// of pointing Docker's tools at Podman) are one engine, Podman, with a
// warning.
std::vector<std::unique_ptr<ContainerRuntime>> Find(const std::optional<std::string>& dockerSetting,
                                                    const std::optional<std::string>& podmanSetting);

}  // namespace RuntimeDiscovery

}  // namespace Engine
