#pragma once

#include <string>

#include <json/value.h>

namespace SDK {

// Parsing of the engine's JSON answers: one whole document, nothing after it
// but whitespace (a second document or stray bytes make the answer broken),
// no comments, no NUL bytes (valid JSON text never holds one, and the parser
// would stop reading at it).
namespace DockerJson {

// True with the document in out; false with a short reason (it never quotes
// the text, which may hold secrets such as a container's environment).
bool Parse(const char* begin, const char* end, Json::Value& out, std::string& reason);

}  // namespace DockerJson

}  // namespace SDK
