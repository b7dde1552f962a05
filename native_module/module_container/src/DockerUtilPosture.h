#pragma once

#include <json/value.h>

#include "ContainerInfo.h"

// The security posture of a container beyond its privileges, added
// capabilities and shared namespaces: the user it runs as, a read-only root,
// dropped capabilities, the user, UTS and cgroup namespace modes, its
// AppArmor profile and the host devices it was given.
namespace DockerUtil {

// Fills user ("User" of config), appArmorProfile (the document's top-level
// "AppArmorProfile"), and from hostConfig: readonlyRootfs ("ReadonlyRootfs",
// false when missing or not a boolean), capDrop ("CapDrop", lower-cased,
// appended to), usernsMode, utsMode, cgroupnsMode ("UsernsMode", "UTSMode",
// "CgroupnsMode", kept as written), and devices (appended: the "PathOnHost" of
// each "Devices" entry; an entry without one adds nothing) and, for the
// first kMaxDeviceMappings of those entries, deviceMappings (that path and
// "PathInContainer" cut to kMaxLongTextBytes, "CgroupPermissions" to
// kMaxShortTextBytes). config and
// hostConfig are the document's "Config" and "HostConfig" members as they
// stand (null when missing; one that is not an object contributes nothing).
// Texts follow the other sections: a number or boolean gives its JSON text, a
// missing member, an array or an object the fallback (empty, false). Never
// throws.
void GetContainerPosture(const Json::Value& document, const Json::Value& config, const Json::Value& hostConfig,
                         Engine::ContainerInfo& info);

}  // namespace DockerUtil
