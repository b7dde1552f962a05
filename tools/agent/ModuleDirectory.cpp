/*
 * Derives the module folder from the running program's own location and lists the module files of
 * a folder in load order. File system errors become fallbacks here: a folder that cannot be
 * examined counts as absent, and one that cannot be read gives an empty list.
 */
#include "ModuleDirectory.h"

#include <algorithm>

#include <unistd.h>

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

namespace Agent {

namespace {

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string ProgramFolder()
{
    // /proc/self/exe links to the running program wherever it was started from.
    char buffer[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0) {
        return Poco::Path::current();
    }
    return Poco::Path(std::string(buffer, static_cast<std::size_t>(length))).parent().toString();
}

bool IsFolder(const std::string& path)
{
    try {
        Poco::File file(path);
        return file.exists() && file.isDirectory();
    } catch (const Poco::Exception&) {
        return false;
    }
}

}  // namespace

bool ModuleDirectory::IsModuleName(const std::string& fileName)
{
    const std::string head = "lib";
    const std::string tail = "_module.so";
    // The size must be strictly greater, so that something stands between head and tail:
    // "lib_module.so" has 3 + 10 = 13 characters and is refused.
    return fileName.size() > head.size() + tail.size() && fileName.compare(0, head.size(), head) == 0 &&
           EndsWith(fileName, tail);
}

std::string ModuleDirectory::DefaultPath()
{
    const Poco::Path base(ProgramFolder());
    // For a program in /opt/agent/bin/ this gives /opt/agent/module/.
    const std::string module = Poco::Path(base).popDirectory().pushDirectory("module").toString();
    if (IsFolder(module)) {
        return module;
    }
    return Poco::Path(base).popDirectory().pushDirectory("lib").toString();
}

std::vector<std::string> ModuleDirectory::List(const std::string& folder)
{
    std::vector<std::string> names;
    try {
        for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
            if (IsModuleName(it.name()) && it->isFile()) {
                names.push_back(it.name());
            }
        }
    } catch (const Poco::Exception&) {
        return {};
    }
    std::sort(names.begin(), names.end(), [](const std::string& left, const std::string& right) {
        // Exactly one side being kFirstModule decides the order; otherwise names compare bytewise,
        // which keeps the ordering strict.
        const bool leftFirst = left == kFirstModule;
        const bool rightFirst = right == kFirstModule;
        if (leftFirst != rightFirst) {
            return leftFirst;
        }
        return left < right;
    });
    std::vector<std::string> paths;
    for (const auto& name : names) {
        paths.push_back(Poco::Path(Poco::Path::forDirectory(folder), name).toString());
    }
    return paths;
}

}  // namespace Agent
