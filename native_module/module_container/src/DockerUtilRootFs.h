#pragma once

#include <string>

#include <json/value.h>

#include "ContainerInfo.h"

// The root file system: the host folder that holds a container's files, from
// the inspect document or, as a fallback, from the engine's layer database
// under "/var/lib/docker".
namespace DockerUtil {

// Sets info.rootfs from the "Data" of the document's "GraphDriver" by the
// storage driver (info.storageDriver must be set first): "MergedDir" for
// overlay and overlay2, the last piece of "DeviceName" for devicemapper,
// nothing for any other driver. Without "Data" it logs "Get container data
// failed" at information priority and leaves rootfs as it was.
void GetContainerRootFs(const Json::Value& graphDriver, Engine::ContainerInfo& info);
// Completes rootfs from the driver's mount-id file of the layer database.
// True when rootfs is set on return: at once, reading nothing, when it was
// set already (also for a driver without a rule); for the containerd image
// store (overlayfs) from the id alone. False, rootfs unchanged, for a driver
// without a rule, a missing or unreadable file, or an id or mount id that is
// not one path component.
bool GetRootfsPath(const std::string& containerId, const std::string& driver, std::string& rootfs);

}  // namespace DockerUtil
