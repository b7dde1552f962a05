/*
 * Overwrites the state members of info from two levels of the inspect document: restart count and
 * creation time from its top, the rest from its state object.
 */
#include "DockerUtilState.h"

#include "DockerUtilArrays.h"
#include "DockerUtilBounds.h"
#include "sdk/JsonUtils.h"

namespace DockerUtil {

void GetContainerState(const Json::Value& document, const Json::Value& state, Engine::ContainerInfo& info)
{
    info.startedAt = SDK::JsonUtils::GetStringValue(state, "StartedAt", "");
    info.healthStatus = SDK::JsonUtils::GetStringValue(MemberOrNull(state, "Health"), "Status", "");
    const Json::Value& restarts = MemberOrNull(document, "RestartCount");
    // isInt also checks the range, so 3000000000 gives 0 here instead of making asInt throw.
    info.restartCount = restarts.isInt() ? restarts.asInt() : 0;

    info.createdAt = BoundedMember(document, "Created", kMaxShortTextBytes);
    info.finishedAt = BoundedMember(state, "FinishedAt", kMaxShortTextBytes);
    info.status = BoundedMember(state, "Status", kMaxShortTextBytes);
    const Json::Value& exitCode = MemberOrNull(state, "ExitCode");
    info.exitCode = exitCode.isInt() ? exitCode.asInt() : 0;
    const Json::Value& oomKilled = MemberOrNull(state, "OOMKilled");
    // The type test comes first because asBool would turn a number such as 1 into true.
    info.oomKilled = oomKilled.isBool() && oomKilled.asBool();
}

}  // namespace DockerUtil
