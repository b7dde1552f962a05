#pragma once

#include <string>

#include <json/value.h>

#include "ContainerInfo.h"

namespace SDK {
class DockerClient;
}

// The image a container runs: its id, its first repository tag as its name,
// and the command and entry point it would start.
namespace DockerUtil {

// The image step of an inspection: imageId from the document's "Image", then
// FillImageInfo, then imageName from a second inspection of the image id
// (GetImageName), which replaces the name FillImageInfo stored. The image is
// thus inspected twice per container; an image that cannot be inspected or
// has no tag leaves imageName empty and imageId at the document's value.
// imageDigest comes from FillImageInfo's document: no further request.
void GetContainerImageInfo(SDK::DockerClient& client, const Json::Value& document, Engine::ContainerInfo& info);
// Inspects the image info.imageId and copies its first tag, its "Id" and its
// "Cmd" and "Entrypoint" into info. False, info unchanged, when the image
// cannot be inspected; false, with only imageDigest set, when it has no
// repository tag, even when it has a "Config". imageDigest is the first
// entry of "RepoDigests" whenever the image was inspected (empty when it
// has none; an element that is no text gives an empty digest).
bool FillImageInfo(SDK::DockerClient& client, Engine::ContainerInfo& info);
// The first repository tag of the image reference; empty when the image
// cannot be inspected or has no tag.
std::string GetImageName(SDK::DockerClient& client, const std::string& reference);
// The "Id" of the image reference; empty when it cannot be inspected. Offered
// to other modules; the inspection does not use it.
std::string GetImageId(SDK::DockerClient& client, const std::string& reference);
// True for every reference, the empty one included: every image reference is
// treated as an id, which is why the image step inspects the document's
// "Image" as it stands.
bool IsImageID(std::string reference);

}  // namespace DockerUtil
