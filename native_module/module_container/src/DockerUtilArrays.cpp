/*
 * Reads members of JSON objects for the record functions, either appending an array's elements as
 * text or handing out a member by reference, with jsoncpp's shared null value in place of what is
 * absent.
 */
#include "DockerUtilArrays.h"

#include <cstring>
#include <utility>

#include "sdk/JsonUtils.h"
#include "sdk/StrUtils.h"

namespace DockerUtil {

std::string ElementText(const Json::Value& element)
{
    // asString throws for these two types; the empty text keeps the elements after it at their
    // positions.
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

void AppendLowerArrayTexts(const Json::Value& object, const char* key, std::vector<std::string>& out)
{
    const Json::Value& array = MemberOrNull(object, key);
    if (!array.isArray()) {
        return;
    }
    for (Json::ArrayIndex i = 0; i < array.size(); ++i) {
        std::string text = SDK::JsonUtils::GetStringValue(array[i], nullptr, "");
        SDK::StrUtils::MakeLower(text);
        out.push_back(std::move(text));
    }
}

// The reference points into object itself, so it is valid only while object lives unchanged; do
// not pass a temporary and keep the result.
const Json::Value& MemberOrNull(const Json::Value& object, const char* key)
{
    if (!object.isObject()) {
        return Json::Value::nullSingleton();
    }
    const Json::Value* member = object.find(key, key + std::strlen(key));
    return member != nullptr ? *member : Json::Value::nullSingleton();
}

}  // namespace DockerUtil

namespace DockerUtil {

const Json::Value& ObjectOrNull(const Json::Value& object, const char* key)
{
    const Json::Value& member = MemberOrNull(object, key);
    // A member of another type is treated like an absent one, so callers can look up keys in the
    // result without testing it.
    return member.isObject() ? member : Json::Value::nullSingleton();
}

}  // namespace DockerUtil
