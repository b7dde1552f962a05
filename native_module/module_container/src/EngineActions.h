#pragma once

#include <string>

namespace Engine::EngineActions {

// The name the module acts on for an engine's container event action.
// Podman's compatible event stream reports a container's end as "died" and
// its removal as "remove"; they mean Docker's "die" and "destroy". Every
// other action comes back as given.
std::string Canonical(const std::string& action);

}  // namespace Engine::EngineActions
