/*
 * Checks that the file name is the text after the last slash: the whole path if there is no slash,
 * and empty if the path ends in one, as "dir/" does.
 */
#include "sdk/PathUtils.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(PathUtilsTest, GetFileNameFromPath)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/dockerd", "dockerd"},
        {"runc", "runc"},
        {"", ""},
        {"/", ""},
        {"dir/", ""},
        {"/a b/c d", "c d"},
        {"./x.cpp", "x.cpp"},
    };
    for (const auto& [path, name] : cases) {
        EXPECT_EQ(SDK::PathUtils::GetFileNameFromPath(path), name) << path;
    }
}

}  // namespace
