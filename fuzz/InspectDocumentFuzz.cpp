// A whole container inspection, through a client that answers with the fuzzed
// documents: the container document first, then (after a NUL byte) the image
// document.
#include <cstdint>

#include "DockerUtil.h"
#include "FuzzInput.h"
#include "sdk/DockerClient.h"

namespace {

class ScriptedClient : public SDK::DockerClient {
public:
    ScriptedClient(Json::Value container, Json::Value image)
        : SDK::DockerClient("/nonexistent/docker.sock"), container_(std::move(container)), image_(std::move(image))
    {
    }

    bool InspectContainer(const std::string&, Json::Value& document) override
    {
        document = container_;
        return container_.isObject();
    }

    bool InspectImage(const std::string&, Json::Value& document) override
    {
        document = image_;
        return image_.isObject();
    }

private:
    Json::Value container_;
    Json::Value image_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto parts = FuzzInput::Parts(data, size, 2);
    ScriptedClient client(FuzzInput::Parse(parts[0]), FuzzInput::Parse(parts.size() > 1 ? parts[1] : ""));
    Engine::ContainerInfo info;
    DockerUtil::GetContainerInfo(client, "fuzzed-container", info);
    return 0;
}
