#include "sdk/NamespaceUtils.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <dirent.h>
#include <unistd.h>

namespace SDK {

namespace {

// Closes the directory stream on every path out.
class DirGuard {
public:
    explicit DirGuard(DIR* dir) : dir_(dir) {}
    DirGuard(const DirGuard&) = delete;
    DirGuard& operator=(const DirGuard&) = delete;
    ~DirGuard()
    {
        if (dir_ != nullptr) {
            ::closedir(dir_);
        }
    }
    DIR* Get() const { return dir_; }

private:
    DIR* dir_;
};

// "net:[4026531840]" gives "4026531840"; empty for any other shape.
std::string InodeOfLink(const std::string& target)
{
    const std::size_t open = target.find(":[");
    if (open == std::string::npos || target.empty() || target.back() != ']') {
        return {};
    }
    std::string digits = target.substr(open + 2, target.size() - open - 3);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        return {};
    }
    return digits;
}

}  // namespace

int NamespaceUtils::GetProcessNamespace(int pid, std::map<std::string, std::string>& namespaces)
{
    if (pid <= 0) {
        return -1;
    }
    const std::string dirPath = "/proc/" + std::to_string(pid) + "/ns";
    const DirGuard dir(::opendir(dirPath.c_str()));
    if (dir.Get() == nullptr) {
        return -1;
    }
    std::map<std::string, std::string> found;
    while (const struct dirent* entry = ::readdir(dir.Get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(::dirfd(dir.Get()), entry->d_name, target, sizeof(target) - 1);
        if (length <= 0) {
            continue;  // the process ended meanwhile, or the entry is not ours to read
        }
        const std::string inode = InodeOfLink(std::string(target, static_cast<std::size_t>(length)));
        if (!inode.empty()) {
            found.emplace(name, inode);
        }
    }
    if (found.empty()) {
        return -1;  // a process that vanished while being read has no namespaces worth reporting
    }
    namespaces.swap(found);
    return static_cast<int>(namespaces.size());
}

}  // namespace SDK
