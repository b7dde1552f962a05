#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace TestSupport {

// A temporary directory tree of folders, files and symbolic links, removed
// with everything below it when the object goes. Paths are relative to its
// top; parents are made as needed. Throws std::filesystem::filesystem_error
// when the file system refuses.
class TempTree {
public:
    explicit TempTree(const std::string& stem)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (stem + "_XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::filesystem::filesystem_error("mkdtemp", std::make_error_code(std::errc::io_error));
        }
        top_ = pattern;
    }
    ~TempTree()
    {
        std::error_code ignored;
        std::filesystem::remove_all(top_, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // The host path of relative ("" for the top itself).
    std::string Path(const std::string& relative = "") const
    {
        return relative.empty() ? top_.string() : (top_ / relative).string();
    }
    void Dir(const std::string& relative) const { std::filesystem::create_directories(top_ / relative); }
    void File(const std::string& relative, const std::string& content = "") const
    {
        MakeParent(relative);
        std::ofstream(top_ / relative, std::ios::binary) << content;
    }
    // A symbolic link at relative holding target exactly as given; a link
    // present there is replaced.
    void Link(const std::string& relative, const std::string& target) const
    {
        MakeParent(relative);
        std::error_code ignored;
        std::filesystem::remove(top_ / relative, ignored);
        std::filesystem::create_symlink(target, top_ / relative);
    }

private:
    void MakeParent(const std::string& relative) const
    {
        std::filesystem::create_directories((top_ / relative).parent_path());
    }

    std::filesystem::path top_;
};

}  // namespace TestSupport
