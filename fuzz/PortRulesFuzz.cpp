// The strict decimal rules of port numbers and the port table of a network
// settings section.
#include <cstdint>

#include "DockerUtil.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = FuzzInput::Text(data, size);
    uint32_t unsignedPort = 0;
    int32_t signedPort = 0;
    DockerUtil::ParseUnsignedPort(text, unsignedPort);
    DockerUtil::ParseSignedPort(text, signedPort);

    Json::Value settings = FuzzInput::Parse(text);
    Engine::ContainerInfo info;
    DockerUtil::GetContainerNetworkSettings(settings, info);
    return 0;
}
