#include "DockerUtilState.h"

#include "DockerUtilArrays.h"
#include "sdk/JsonUtils.h"

namespace DockerUtil {

void GetContainerState(const Json::Value& document, const Json::Value& state, Engine::ContainerInfo& info)
{
    info.startedAt = SDK::JsonUtils::GetStringValue(state, "StartedAt", "");
    info.healthStatus = SDK::JsonUtils::GetStringValue(MemberOrNull(state, "Health"), "Status", "");
    const Json::Value& restarts = MemberOrNull(document, "RestartCount");
    info.restartCount = restarts.isInt() ? restarts.asInt() : 0;
}

}  // namespace DockerUtil
