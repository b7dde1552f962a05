#pragma once

#include <string>
#include <vector>

#include <json/value.h>

// Array members of engine documents as lists of texts, for the sections of
// the parser that keep program words (arguments, commands, entry points).
namespace DockerUtil {

// The text of one array element. Json::Value::asString throws for arrays and
// objects; such an element has no text of its own and yields an empty
// string, so that the positions of the other elements (program arguments)
// are kept. Numbers and booleans yield their JSON text.
std::string ElementText(const Json::Value& element);
// Appends the text of every element of the array member key of object to
// out. Adds nothing when object is not an object or the member is missing or
// not an array.
void AppendArrayTexts(const Json::Value& object, const char* key, std::vector<std::string>& out);

}  // namespace DockerUtil
