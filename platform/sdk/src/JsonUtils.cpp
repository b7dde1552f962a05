#include "sdk/JsonUtils.h"

#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

namespace SDK {

namespace {

// The member named key of an object, or null when value is no object or has
// no such member. jsoncpp throws on member access of non-objects, so the type
// is checked first. A null key means the value itself.
const Json::Value* FindMember(const Json::Value& value, const char* key)
{
    if (key == nullptr) {
        return &value;
    }
    if (!value.isObject()) {
        return nullptr;
    }
    return value.find(key, key + std::char_traits<char>::length(key));
}

// Text of a scalar value; false for null, arrays and objects.
bool ScalarText(const Json::Value& value, std::string& text)
{
    try {
        switch (value.type()) {
        case Json::stringValue: {
            // The raw bytes, embedded zeros included, never re-encoded.
            const char* begin = nullptr;
            const char* end = nullptr;
            if (value.getString(&begin, &end) && begin != nullptr) {
                text.assign(begin, end);
            } else {
                text.clear();
            }
            return true;
        }
        case Json::intValue:
            text = std::to_string(value.asLargestInt());
            return true;
        case Json::uintValue:
            text = std::to_string(value.asLargestUInt());
            return true;
        case Json::realValue:
        case Json::booleanValue:
            text = value.asString();
            return true;
        default:
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string JsonUtils::GetStringValue(const Json::Value& value, const char* key, const std::string& fallback)
{
    const Json::Value* member = FindMember(value, key);
    std::string text;
    if (member != nullptr && ScalarText(*member, text)) {
        return text;
    }
    return fallback;
}

bool JsonUtils::GetBoolValue(const Json::Value& value, const char* key, bool fallback)
{
    const Json::Value* member = FindMember(value, key);
    if (member != nullptr && member->isBool()) {
        return member->asBool();
    }
    return fallback;
}

bool JsonUtils::GetArrayValue(const Json::Value& value, const char* key, Json::Value& out)
{
    const Json::Value* member = FindMember(value, key);
    if (member != nullptr && member->isArray()) {
        Json::Value copy(*member);  // value and out may be the same object
        out.swap(copy);
        return true;
    }
    out = Json::Value();
    return false;
}

bool JsonUtils::GetSubobjectValue(const Json::Value& value, const char* key, Json::Value& out)
{
    const Json::Value* member = FindMember(value, key);
    if (member != nullptr && member->isObject()) {
        Json::Value copy(*member);
        out.swap(copy);
        return true;
    }
    out = Json::Value();
    return false;
}

bool JsonUtils::IsArrayValue(const Json::Value& value, const char* key)
{
    const Json::Value* member = FindMember(value, key);
    return member != nullptr && member->isArray();
}

std::string JsonUtils::JsonToString(const Json::Value& value)
{
    try {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";

        return Json::writeString(builder, value);
    } catch (const std::exception&) {
        return "null";
    }
}

bool JsonUtils::ParseJson(const std::string& text, Json::Value& out)
{
    try {
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        builder["failIfExtra"] = true;
        builder["rejectDupKeys"] = false;
        builder["allowSpecialFloats"] = false;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value parsed;
        std::string errors;
        if (reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
            out.swap(parsed);
            return true;
        }
    } catch (const std::exception&) {
        // jsoncpp throws on nesting deeper than its stack limit
    }
    out = Json::Value();
    return false;
}

}  // namespace SDK
