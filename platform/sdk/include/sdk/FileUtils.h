#pragma once

#include <cstddef>
#include <string>

namespace SDK {

class FileUtils {
public:
    // Reads the whole file into content. 0 on success; non-zero when the file
    // cannot be opened or read, or holds more than maxBytes bytes (content is
    // then left empty). Works for /proc files, whose size is not known ahead.
    // Only regular files are read: directories, FIFOs and devices fail at once
    // (they may never end or block). The non-zero value is an errno code.
    static int ReadFile(const std::string& path, std::string& content, std::size_t maxBytes);
};

}  // namespace SDK
