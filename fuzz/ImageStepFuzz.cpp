// The image step alone: the container document's "Image" and the image
// document the engine would return for it.
#include <cstdint>

#include "DockerUtil.h"
#include "FuzzInput.h"
#include "sdk/DockerClient.h"

namespace {

class ImageClient : public SDK::DockerClient {
public:
    explicit ImageClient(Json::Value image) : SDK::DockerClient("/nonexistent/docker.sock"), image_(std::move(image)) {}

    bool InspectImage(const std::string&, Json::Value& document) override
    {
        document = image_;
        return !image_.isNull();
    }

private:
    Json::Value image_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto parts = FuzzInput::Parts(data, size, 2);
    Json::Value container(Json::objectValue);
    container["Image"] = parts[0];
    ImageClient client(FuzzInput::Parse(parts.size() > 1 ? parts[1] : ""));
    Engine::ContainerInfo info;
    DockerUtil::GetContainerImageInfo(client, container, info);
    DockerUtil::GetImageId(client, parts[0]);
    return 0;
}
