#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

namespace FuzzInput {

// The input as text.
inline std::string Text(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The input cut at NUL bytes into at most maxParts pieces (the last piece
// keeps any further NULs).
inline std::vector<std::string> Parts(const uint8_t* data, size_t size, size_t maxParts)
{
    std::vector<std::string> parts;
    std::string text = Text(data, size);
    size_t start = 0;
    while (parts.size() + 1 < maxParts) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) {
            break;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

// A lenient parse: anything that is not JSON gives a null value.
inline Json::Value Parse(const std::string& text)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    Json::Value value;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        return Json::Value();
    }
    return value;
}

}  // namespace FuzzInput
