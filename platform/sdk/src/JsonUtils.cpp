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

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The sequence that starts at s (left bytes available). Sets valid and returns
// the length of a well-formed sequence, or clears valid and returns the length
// of the maximal ill-formed subpart there: the longest prefix that could
// still have begun a well-formed sequence, at least one byte.
std::size_t SequenceAt(const unsigned char* s, std::size_t left, bool& valid)
{
    const unsigned char lead = s[0];
    valid = true;
    if (lead < 0x80) return 1;
    // Continuation bytes needed, and the range of the first one: the narrower
    // ranges exclude overlong forms, surrogates and code points past U+10FFFF.
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead == 0xE0) {
        need = 2;
        low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        need = 2;
    } else if (lead == 0xED) {
        need = 2;
        high = 0x9F;
    } else if (lead == 0xF0) {
        need = 3;
        low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        need = 3;
    } else if (lead == 0xF4) {
        need = 3;
        high = 0x8F;
    } else {
        valid = false;  // 0x80-0xC1 and 0xF5-0xFF start nothing
        return 1;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xBF;
        if (i >= left || s[i] < min || s[i] > max) {
            valid = false;
            return i;
        }
    }
    return need + 1;
}

bool WellFormed(const char* data, std::size_t size)
{
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < size) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        bool valid = false;
        const std::size_t length = SequenceAt(s + i, size - i, valid);
        if (!valid) return false;
        i += length;
    }
    return true;
}

// True when a string or member name anywhere in value is ill-formed UTF-8.
bool NeedsRepair(const Json::Value& value)
{
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        return value.getString(&begin, &end) && begin != nullptr && !WellFormed(begin, end - begin);
    }
    if (value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const char* end = nullptr;
            const char* name = it.memberName(&end);
            if ((name != nullptr && !WellFormed(name, end - name)) || NeedsRepair(*it)) return true;
        }
        return false;
    }
    if (value.isArray()) {
        for (const Json::Value& element : value) {
            if (NeedsRepair(element)) return true;
        }
    }
    return false;
}

// A copy of value with every string and member name repaired.
Json::Value Repaired(const Json::Value& value)
{
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (!value.getString(&begin, &end) || begin == nullptr) return value;
        return Json::Value(JsonUtils::RepairUtf8(std::string(begin, end)));
    }
    if (value.isObject()) {
        Json::Value out(Json::objectValue);
        for (auto it = value.begin(); it != value.end(); ++it) {
            out[JsonUtils::RepairUtf8(it.name())] = Repaired(*it);
        }
        return out;
    }
    if (value.isArray()) {
        Json::Value out(Json::arrayValue);
        for (const Json::Value& element : value) out.append(Repaired(element));
        return out;
    }
    return value;
}

}  // namespace

std::string JsonUtils::RepairUtf8(const std::string& bytes)
{
    if (WellFormed(bytes.data(), bytes.size())) return bytes;
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool valid = false;
        const std::size_t length = SequenceAt(s + i, bytes.size() - i, valid);
        if (valid) {
            out.append(bytes, i, length);
        } else {
            out.append(kReplacement);
        }
        i += length;
    }
    return out;
}

bool JsonUtils::IsWellFormedUtf8(const std::string& bytes)
{
    return WellFormed(bytes.data(), bytes.size());
}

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
        // The writer decodes UTF-8 to write \u escapes and, at an ill-formed
        // lead byte, swallows the byte after it whatever that byte is; it is
        // handed repaired text instead.
        if (NeedsRepair(value)) return Json::writeString(builder, Repaired(value));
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
