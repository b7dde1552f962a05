// Registers containerd's runtime with the module's discovery when the
// library that holds it is loaded, so that the parts of the module that
// know no gRPC find containerd as they find every other engine.
#include <memory>
#include <string>
#include <vector>

#include "ContainerdRuntime.h"
#include "RuntimeDiscovery.h"

namespace Containerd {

namespace {

std::unique_ptr<Engine::ContainerRuntime> MakeRuntime(const std::string& socket,
                                                      const std::vector<std::string>& namespaces)
{
    return std::make_unique<ContainerdRuntime>(OptionsFor(socket, namespaces));
}

const bool registered = (Engine::RuntimeDiscovery::SetContainerdMaker(&MakeRuntime), true);

}  // namespace

bool RegisteredWithDiscovery()
{
    return registered;
}

}  // namespace Containerd
