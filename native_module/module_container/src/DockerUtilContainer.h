#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "ContainerInfo.h"

namespace SDK {
class DockerClient;
}

// The container document: the whole inspection of one container, the list of
// containers and the engine's version. These are the parser's only entries
// that talk to the engine, through the client the caller passes.
namespace DockerUtil {

// Inspects the container id (an id or a name) and fills info from the
// document: MapContainerDocument, then the image step, which costs two image
// inspections.
// False, with the line "docker inspect container %s failed" and info
// untouched, when the engine delivers no document. Once the document is
// there the result is true: a missing or malformed section only leaves its
// members at their defaults. Lists are appended to, never cleared, so callers
// pass a fresh record.
bool GetContainerInfo(SDK::DockerClient& client, const std::string& id, Engine::ContainerInfo& info);
// Everything GetContainerInfo takes from the container document itself: the
// whole record but the image step (imageId, imageName, imageDigest, imageCmd,
// imageEntrypoint stay as they are). Reads document only, talks to no
// engine; containerId becomes id; imageRef is "Config"."Image" (cut to
// kMaxLongTextBytes), the reference the container was started from, which
// may name the image by another tag than imageName's. Never throws.
void MapContainerDocument(const Json::Value& document, const std::string& id, Engine::ContainerInfo& info);
// Appends the "Id" of every container the engine lists, in the engine's
// order; an element without one adds an empty string. A failed request or an
// answer that is not an array adds nothing and reports nothing.
void GetContainerList(SDK::DockerClient& client, std::vector<std::string>& ids);
// The engine's version text; empty when the engine does not answer. Nothing
// in the module calls it; it is offered to other modules.
std::string GetDockerVersion(SDK::DockerClient& client);

}  // namespace DockerUtil
