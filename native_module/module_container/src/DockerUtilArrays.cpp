#include "DockerUtilArrays.h"

#include "sdk/JsonUtils.h"

namespace DockerUtil {

std::string ElementText(const Json::Value& element)
{
    if (element.isArray() || element.isObject()) {
        return std::string();
    }
    return element.asString();
}

void AppendArrayTexts(const Json::Value& object, const char* key, std::vector<std::string>& out)
{
    Json::Value array;
    if (!SDK::JsonUtils::GetArrayValue(object, key, array)) {
        return;
    }
    for (Json::ArrayIndex i = 0; i < array.size(); ++i) {
        out.push_back(ElementText(array[i]));
    }
}

}  // namespace DockerUtil
