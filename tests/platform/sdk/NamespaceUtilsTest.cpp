/*
 * Compares the namespace map of a process with the inodes that stat() reports for its entries
 * under /proc. Success replaces the old content of the map and returns the number of entries;
 * failure returns a negative number and leaves the map as it was.
 */
#include "sdk/NamespaceUtils.h"

#include <climits>
#include <map>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using SDK::NamespaceUtils;

TEST(NamespaceUtilsTest, ReadsEveryEntryOfProcSelf)
{
    std::map<std::string, std::string> namespaces = {{"stale", "1"}};
    const int count = NamespaceUtils::GetProcessNamespace(::getpid(), namespaces);
    ASSERT_GT(count, 0);
    EXPECT_EQ(static_cast<std::size_t>(count), namespaces.size());
    EXPECT_EQ(namespaces.count("stale"), 0u) << "the map's old content is replaced";

    // Every entry of the directory, keyed by its name, valued with the inode
    // that stat() of the entry reports.
    const std::string dirPath = "/proc/" + std::to_string(::getpid()) + "/ns";
    DIR* dir = ::opendir(dirPath.c_str());
    ASSERT_NE(dir, nullptr);
    std::size_t entries = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        ++entries;
        struct stat info {};
        // stat() follows the link, so st_ino is the inode of the namespace itself and not that of
        // the /proc entry.
        ASSERT_EQ(::stat((dirPath + "/" + name).c_str(), &info), 0) << name;
        EXPECT_EQ(namespaces[name], std::to_string(info.st_ino)) << name;
    }
    ::closedir(dir);
    EXPECT_EQ(entries, namespaces.size());
    for (const char* kind : {"net", "pid", "mnt", "ipc", "uts"}) {
        EXPECT_EQ(namespaces.count(kind), 1u) << kind;
    }
}

TEST(NamespaceUtilsTest, VanishedProcessLeavesMapUntouched)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    // Reaping is what removes the child's /proc directory; until then the zombie would still have
    // one.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const std::map<std::string, std::string> before = {{"net", "4026531840"}};
    // A pid that has just been reaped, one larger than Linux hands out, and two that cannot name a
    // process.
    for (const int pid : {static_cast<int>(child), INT_MAX, 0, -5}) {
        std::map<std::string, std::string> namespaces = before;
        EXPECT_LT(NamespaceUtils::GetProcessNamespace(pid, namespaces), 0) << pid;
        EXPECT_EQ(namespaces, before) << pid;
    }
}

}  // namespace
