/*
 * Finds the id, name, digest and start command of a container's image by asking the engine.
 * GetContainerImageInfo drives the step: the id from the container document selects the image,
 * FillImageInfo copies its details, and GetImageName settles the name.
 */
#include "DockerUtilImage.h"

#include <json/value.h>

#include "DockerUtilArrays.h"
#include "sdk/DockerClient.h"
#include "sdk/JsonUtils.h"

namespace DockerUtil {

void GetContainerImageInfo(SDK::DockerClient& client, const Json::Value& document, Engine::ContainerInfo& info)
{
    // Must come first, as FillImageInfo inspects whatever imageId holds.
    info.imageId = SDK::JsonUtils::GetStringValue(document, "Image", "");
    FillImageInfo(client, info);
    // Uses imageId as FillImageInfo left it, which is the image's own "Id" once a tagged image was
    // found.
    info.imageName = GetImageName(client, info.imageId);
}

bool FillImageInfo(SDK::DockerClient& client, Engine::ContainerInfo& info)
{
    Json::Value image;
    if (!client.InspectImage(info.imageId, image)) {
        return false;
    }
    // An image pulled by digest alone has digests but no tag: the digest is
    // taken before the tag decides the rest.
    const Json::Value& digests = MemberOrNull(image, "RepoDigests");
    // The empty check guards digests[0].
    if (digests.isArray() && !digests.empty()) {
        info.imageDigest = SDK::JsonUtils::GetStringValue(digests[0], nullptr, "");
    }
    Json::Value tags;
    if (!SDK::JsonUtils::GetArrayValue(image, "RepoTags", tags) || tags.empty()) {
        return false;
    }
    info.imageName = SDK::JsonUtils::GetStringValue(tags[0], nullptr, "");
    info.imageId = SDK::JsonUtils::GetStringValue(image, "Id", "");
    Json::Value config;
    if (SDK::JsonUtils::GetSubobjectValue(image, "Config", config)) {
        // Both lists are appended to, so a second call on the same record would repeat their
        // entries.
        AppendArrayTexts(config, "Cmd", info.imageCmd);
        AppendArrayTexts(config, "Entrypoint", info.imageEntrypoint);
    }
    return true;
}

std::string GetImageName(SDK::DockerClient& client, const std::string& reference)
{
    Json::Value image;
    if (!client.InspectImage(reference, image)) {
        return std::string();
    }
    Json::Value tags;
    if (!SDK::JsonUtils::GetArrayValue(image, "RepoTags", tags) || tags.empty()) {
        return std::string();
    }
    // Later tags are ignored: "app:1" followed by "app:2" gives "app:1".
    return SDK::JsonUtils::GetStringValue(tags[0], nullptr, "");
}

std::string GetImageId(SDK::DockerClient& client, const std::string& reference)
{
    Json::Value image;
    if (!client.InspectImage(reference, image)) {
        return std::string();
    }
    return SDK::JsonUtils::GetStringValue(image, "Id", "");
}

bool IsImageID(std::string reference)
{
    (void)reference;
    return true;
}

}  // namespace DockerUtil
