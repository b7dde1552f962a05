#pragma once

#include <string>
#include <vector>

namespace Agent {

// Where container-agent finds its module libraries and in which order it
// loads them.
class ModuleDirectory {
public:
    // The process collection module comes first: the modules after it register
    // with its tasks while they initialise.
    static constexpr const char* kFirstModule = "libprocess_collect_module.so";

    // The default folder: <folder of the program>/../module when it exists
    // (the installed layout), else <folder of the program>/../lib (the build
    // tree puts every library there).
    static std::string DefaultPath();

    // Full paths of the files named lib*_module.so in folder: kFirstModule
    // first, then the others by name. Empty when the folder cannot be read.
    static std::vector<std::string> List(const std::string& folder);

    // True for names of the form lib<something>_module.so.
    static bool IsModuleName(const std::string& fileName);
};

}  // namespace Agent
