#pragma once

#include <json/value.h>

#include "ContainerInfo.h"

// The container's state beyond whether it runs: when it started, how often
// the engine restarted it and what its health check says. These change over
// the container's life; the record keeps the values at inspection.
namespace DockerUtil {

// Fills startedAt ("State"."StartedAt" as the engine writes it, empty when
// missing), restartCount (top-level "RestartCount", 0 when missing or not an
// integer that fits an int) and healthStatus ("State"."Health"."Status",
// empty for a container without a health check). A number or boolean in
// place of a text gives its JSON text, an array or object the fallback.
// Never throws.
void GetContainerState(const Json::Value& document, Engine::ContainerInfo& info);

}  // namespace DockerUtil
