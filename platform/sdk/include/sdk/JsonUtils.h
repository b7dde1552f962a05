#pragma once

#include <string>

#include <json/value.h>

namespace SDK {

// Tolerant accessors on Json::Value: a missing key, a value of another type or
// a value that is not an object yields the fallback (or a null value), never
// an exception.
class JsonUtils {
public:
    // The member's text (numbers and booleans as their text), or fallback.
    // With a null key, the value itself as text.
    static std::string GetStringValue(const Json::Value& value, const char* key, const std::string& fallback);
    // The member when it is a boolean, else fallback.
    static bool GetBoolValue(const Json::Value& value, const char* key, bool fallback);
    // True with a copy of the member when it is an array (object); otherwise
    // out is set to a null value.
    static bool GetArrayValue(const Json::Value& value, const char* key, Json::Value& out);
    static bool GetSubobjectValue(const Json::Value& value, const char* key, Json::Value& out);
    static bool IsArrayValue(const Json::Value& value, const char* key);
    // Compact JSON text. Strings and member names that are not well-formed
    // UTF-8 are written repaired (see RepairUtf8), so the text is always
    // valid JSON and no byte next to an ill-formed sequence is lost.
    static std::string JsonToString(const Json::Value& value);
    // The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD, one
    // replacement per maximal ill-formed subpart (a truncated sequence is one
    // replacement, a byte that can start or continue nothing is one each);
    // well-formed text comes back unchanged.
    static std::string RepairUtf8(const std::string& bytes);
    // True when the bytes are well-formed UTF-8 (no overlongs, surrogates or
    // code points above U+10FFFF).
    static bool IsWellFormedUtf8(const std::string& bytes);
    // Strict parse of a whole document; false (out null) on any error.
    static bool ParseJson(const std::string& text, Json::Value& out);
};

}  // namespace SDK
