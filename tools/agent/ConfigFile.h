#pragma once

#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/Util/AbstractConfiguration.h>

namespace Agent {

// The settings file of --config as one configuration whose keys match in
// their exact case, whatever the file's type. The type follows the
// extension, exactly as written: ".properties" (key = value lines), ".ini"
// ([section] then key = value, read as section.key) or ".xml". An .ini file's
// keys are kept as written in a case-sensitive map (POCO's .ini reader would
// match them in any case), so that in every type alike a key written in
// another case is another key, which the modules warn about as unknown.
namespace ConfigFile {

// The extensions that load, without their dot.
constexpr const char* kExtensions[] = {"properties", "ini", "xml"};

// The configuration of the file at path. Throws Poco::Exception with the
// reason when the file is missing, not a regular file, of another extension
// or cannot be parsed.
Poco::AutoPtr<Poco::Util::AbstractConfiguration> Load(const std::string& path);

}  // namespace ConfigFile

}  // namespace Agent
