#pragma once

#include <string>

namespace SDK {

class PathUtils {
public:
    // The text after the last "/" (the whole path when it has none).
    static std::string GetFileNameFromPath(const std::string& path);
};

}  // namespace SDK
