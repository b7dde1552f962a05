#include "ConfigFile.h"

#include <fstream>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/Util/MapConfiguration.h>
#include <Poco/Util/PropertyFileConfiguration.h>
#include <Poco/Util/XMLConfiguration.h>

namespace Agent {

namespace {

// The keys of an .ini file as written, into a case-sensitive map. The
// grammar is POCO's: blank lines and lines starting with ";" are skipped,
// "[name]" starts a section, "key = value" sets section.key (key and value
// trimmed; a line without "=" sets an empty value); a later line for the
// same key wins. POCO's own reader folds the case of keys, which is why the
// file is read here.
void ReadIni(const std::string& path, Poco::Util::MapConfiguration& to)
{
    std::ifstream in(path);
    if (!in) {
        throw Poco::OpenFileException(path);
    }
    std::string section;
    for (std::string line; std::getline(in, line);) {
        const std::string text = Poco::trimLeft(line);
        if (text.empty() || text.front() == ';') {
            continue;
        }
        if (text.front() == '[') {
            section = Poco::trim(text.substr(1, text.find(']') - 1));
            continue;
        }
        const std::size_t equals = text.find('=');
        const std::string key = Poco::trim(text.substr(0, equals));
        const std::string value = equals == std::string::npos ? "" : Poco::trim(text.substr(equals + 1));
        to.setString(section.empty() ? key : section + "." + key, value);
    }
    if (in.bad()) {
        throw Poco::ReadFileException(path);
    }
}

std::string KnownExtensions()
{
    std::string text;
    for (const char* extension : ConfigFile::kExtensions) {
        text += text.empty() ? "." : ", .";
        text += extension;
    }
    return text;
}

}  // namespace

Poco::AutoPtr<Poco::Util::AbstractConfiguration> ConfigFile::Load(const std::string& path)
{
    // POCO reads a folder as an empty file; it is not a configuration.
    const Poco::File file(path);
    if (!file.exists()) {
        throw Poco::FileNotFoundException(path);
    }
    if (!file.isFile()) {
        throw Poco::OpenFileException("not a regular file", path);
    }
    const std::string extension = Poco::Path(path).getExtension();
    if (extension == "properties") {
        return new Poco::Util::PropertyFileConfiguration(path);
    }
    if (extension == "xml") {
        return new Poco::Util::XMLConfiguration(path);
    }
    if (extension == "ini") {
        Poco::AutoPtr<Poco::Util::MapConfiguration> exact(new Poco::Util::MapConfiguration());
        ReadIni(path, *exact);
        return exact;
    }
    throw Poco::InvalidArgumentException("the type follows the extension, one of " + KnownExtensions() +
                                             (extension.empty() ? "; the file has none" : ", not ." + extension),
                                         path);
}

}  // namespace Agent
