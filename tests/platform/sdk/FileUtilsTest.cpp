/*
 * Checks that FileUtils::ReadFile delivers a whole file or fails with empty content, for sizes
 * around the limit, unreadable paths and proc files. Each test works in a temporary directory of
 * its own, which SetUp creates and TearDown deletes.
 */
#include "sdk/FileUtils.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using SDK::FileUtils;

class FileUtilsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/fileutils-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string Write(const std::string& name, const std::string& data) const
    {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary, closed at the end of this statement, so the data is written
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }

    std::string dir_;
};

struct LimitCase {
    std::size_t fileBytes;
    std::size_t maxBytes;
    // True exactly when fileBytes does not exceed maxBytes; a file as long as the limit is still
    // accepted.
    bool ok;
};

TEST_F(FileUtilsTest, LimitBoundaries)
{
    // Sizes around the read chunk (64 KiB) as well as tiny ones.
    const std::vector<LimitCase> cases = {
        {0, 0, true},
        {1, 0, false},
        {1, 1, true},
        {10, 9, false},
        {10, 10, true},
        {65536, 65536, true},
        {65537, 65536, false},
        {200000, 200000, true},
        {200001, 200000, false},
        {200000, 1u << 30, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fileBytes) + " bytes, limit " + std::to_string(c.maxBytes));
        std::string data(c.fileBytes, 'x');
        // Index 0 gets the value 0, so each non-empty file starts with a zero byte and a reader
        // that stops there is caught.
        for (std::size_t i = 0; i < data.size(); i += 7) {
            data[i] = static_cast<char>(i % 251);  // binary content, zeros included
        }
        const std::string path = Write("f", data);
        // Old content must be replaced on success and cleared on failure.
        std::string content = "stale";
        const int rc = FileUtils::ReadFile(path, content, c.maxBytes);
        EXPECT_EQ(rc == 0, c.ok);
        EXPECT_EQ(content, c.ok ? data : std::string());
    }
}

TEST_F(FileUtilsTest, FailuresLeaveContentEmpty)
{
    // Nobody writes to this pipe, so a reader that waited for data would hang the test.
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {dir_ + "/missing", dir_, fifo, std::string("/dev/zero"), std::string()}) {
        std::string content = "stale";
        EXPECT_NE(FileUtils::ReadFile(path, content, 1024), 0) << path;
        EXPECT_TRUE(content.empty()) << path;
    }
}

TEST_F(FileUtilsTest, ReadsProcFilesOfUnknownSize)
{
    std::string content;
    ASSERT_EQ(FileUtils::ReadFile("/proc/self/status", content, 1u << 20), 0);
    EXPECT_EQ(content.rfind("Name:", 0), 0u);
    EXPECT_NE(content.find("\nPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos);
    // The same file under a limit below its real length fails rather than truncating.
    std::string small;
    // The file is longer than 16 bytes.
    EXPECT_NE(FileUtils::ReadFile("/proc/self/status", small, 16), 0);
    EXPECT_TRUE(small.empty());
}

}  // namespace
