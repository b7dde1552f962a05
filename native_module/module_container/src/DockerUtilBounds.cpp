#include "DockerUtilBounds.h"

#include "DockerUtilArrays.h"
#include "DockerUtilLabels.h"

namespace DockerUtil {

std::string BoundedText(const Json::Value& value, std::size_t maxBytes)
{
    std::string text;
    if (value.isString()) {
        // Only as much as is kept is copied: a megabyte text costs no more
        // than a short one.
        const char* begin = nullptr;
        const char* end = nullptr;
        if (value.getString(&begin, &end) && begin != nullptr) {
            const auto size = static_cast<std::size_t>(end - begin);
            text.assign(begin, size <= maxBytes + 3 ? size : maxBytes + 3);
        }
    } else if (!value.isNull()) {
        text = ElementText(value);
    }
    CutLabelValue(text, maxBytes);
    return text;
}

std::string BoundedMember(const Json::Value& object, const char* key, std::size_t maxBytes)
{
    return BoundedText(MemberOrNull(object, key), maxBytes);
}

std::int64_t Int64Member(const Json::Value& object, const char* key)
{
    const Json::Value& value = MemberOrNull(object, key);
    return value.isInt64() ? value.asInt64() : 0;
}

}  // namespace DockerUtil
