#pragma once

#include <string>
#include <vector>

#include <json/value.h>

// Members of engine documents shared by the sections of the parser: array
// members as lists of texts (program words, capabilities, options) and
// members read in place, without the copy a sub-object fetch makes.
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
// The same, each text lower-cased (capability names, security options); an
// element that is an array, an object or null adds an empty string.
void AppendLowerArrayTexts(const Json::Value& object, const char* key, std::vector<std::string>& out);
// The member key of object, read in place; a null value when object is not an
// object or has no such member. Never throws.
const Json::Value& MemberOrNull(const Json::Value& object, const char* key);
// The same for a member that must be an object: one of another type reads as
// null too, as SDK::JsonUtils::GetSubobjectValue's copy would give it.
const Json::Value& ObjectOrNull(const Json::Value& object, const char* key);

}  // namespace DockerUtil
