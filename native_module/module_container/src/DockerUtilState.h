#pragma once

#include <json/value.h>

#include "ContainerInfo.h"

// The container's state beyond whether it runs: when it started, how often
// the engine restarted it and what its health check says. These change over
// the container's life; the record keeps the values at inspection.
namespace DockerUtil {

// Fills startedAt ("StartedAt" of state, as the engine writes it; empty when
// missing), healthStatus ("Status" of the "Health" object of state, empty for
// a container without a health check) and restartCount (the document's
// top-level "RestartCount", 0 when missing or not an integer that fits an
// int); then createdAt (the document's "Created"), finishedAt, status
// ("FinishedAt", "Status" of state, each cut to kMaxShortTextBytes), exitCode
// ("ExitCode", 0 when missing or not an integer that fits an int) and
// oomKilled ("OOMKilled", false when missing or not a boolean). state is the
// document's "State" member as it stands (null when
// missing; one that is not an object contributes nothing). A number or boolean
// in place of a text gives its JSON text, an array or object the fallback.
// Never throws.
void GetContainerState(const Json::Value& document, const Json::Value& state, Engine::ContainerInfo& info);

}  // namespace DockerUtil
