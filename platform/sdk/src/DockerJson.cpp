#include "DockerJson.h"

#include <cstring>
#include <exception>
#include <memory>

#include <json/reader.h>

namespace SDK {

namespace DockerJson {

namespace {

// One reader per thread: building a reader means building its settings
// document, which costs a fair share of parsing a whole answer.
Json::CharReader& Reader()
{
    thread_local const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["allowComments"] = false;
        builder["failIfExtra"] = true;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    return *reader;
}

}  // namespace

bool Parse(const char* begin, const char* end, Json::Value& out, std::string& reason)
{
    if (std::memchr(begin, '\0', static_cast<std::size_t>(end - begin)) != nullptr) {
        reason = "NUL byte in the JSON answer";
        return false;
    }
    std::string errors;  // not logged: it may quote parts of the body
    try {
        if (Reader().parse(begin, end, &out, &errors)) return true;
    } catch (const std::exception&) {
        // nesting deeper than the reader's stack limit
    }
    reason = "invalid JSON in the response (or bytes after the document)";
    return false;
}

}  // namespace DockerJson

}  // namespace SDK
