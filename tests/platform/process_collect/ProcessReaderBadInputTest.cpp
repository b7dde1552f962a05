// What the host can put in front of the process reader: programs whose path
// and command name hold odd bytes, processes that end between two reads, and
// cgroup files with thousands of lines.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process_collect/ProcessReader.h"
#include "sdk/ProcessUtils.h"

namespace {

using Clock = std::chrono::steady_clock;
using Engine::ProcessReader;

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        char templ[] = "/tmp/cm-prbad-XXXXXX";
        path_ = mkdtemp(templ);
    }
    ~TempDir() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

std::string ReadLink(const std::string& path)
{
    char buffer[8192];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof(buffer));
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A copy of sleep under a path of our choosing, run until the object goes.
class OddProgram {
public:
    explicit OddProgram(const std::string& path) : path_(path)
    {
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream out(path, std::ios::binary);
        out << in.rdbuf();
        out.close();
        ::chmod(path.c_str(), 0755);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~OddProgram()
    {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Polls until the child runs the copy and its exec is complete, up to a
    // generous bound. The kernel sets the executable link before the new
    // program's arguments, so a busy machine can show the new link with an
    // empty command line: the command line is what the test reads last.
    bool WaitForExec() const
    {
        const std::string proc = "/proc/" + std::to_string(pid_);
        const std::string arguments = path_ + std::string(1, '\0') + "30" + std::string(1, '\0');
        const Clock::time_point start = Clock::now();
        while (ReadLink(proc + "/exe") != path_ || ReadAll(proc + "/cmdline") != arguments) {
            if (Clock::now() - start > std::chrono::seconds(10)) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    pid_t Pid() const { return pid_; }

private:
    std::string path_;
    pid_t pid_ = -1;
};

struct OddNameCase {
    const char* name;
    std::string fileName;  // the program's file name (the kernel's command name is its first 15 bytes)
    int depth;             // folders of 200 bytes each above it, for very long paths
};

class OddProgramTest : public ::testing::TestWithParam<OddNameCase> {};

// Path and command name come back byte for byte; nothing is cut at a
// newline or refused for bytes that are not UTF-8.
TEST_P(OddProgramTest, PathAndCommandNameKeepEveryByte)
{
    const OddNameCase& c = GetParam();
    TempDir dir;
    std::string folder = dir.Path();
    for (int i = 0; i < c.depth; ++i) {
        folder += "/" + std::string(200, static_cast<char>('a' + i % 26));
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder.size();
    }
    const std::string path = folder + "/" + c.fileName;
    OddProgram program(path);
    ASSERT_TRUE(program.WaitForExec()) << "the copy did not start";

    const auto info = ProcessReader::Read(program.Pid());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->pid, program.Pid());
    EXPECT_EQ(info->processPath, path);
    EXPECT_EQ(info->commName, c.fileName.substr(0, 15));
    EXPECT_EQ(info->cmdline, path + " 30");
    std::printf("[ figures  ] %s: path of %zu bytes\n", c.name, path.size());
}

INSTANTIATE_TEST_SUITE_P(Names, OddProgramTest,
                         ::testing::Values(OddNameCase{"Newlines", "line\none\ntwo", 0},
                                           OddNameCase{"NotUtf8", "\xff\xfe\xc3(\x80z", 0},
                                           OddNameCase{"ParenthesesAndBlanks", "x) S 1 (y", 0},
                                           OddNameCase{"ControlBytes", "\t\x01\x1b[31m\x7f", 0},
                                           OddNameCase{"LongestFileName", std::string(255, 'L'), 0},
                                           OddNameCase{"PathOf3000Bytes", std::string(200, 'p'), 14}),
                         [](const ::testing::TestParamInfo<OddNameCase>& p) { return std::string(p.param.name); });

// A process that ends between two reads: once reaped it reads as null; as a
// zombie it still has a record, without a program path.
TEST(ProcessReaderVanishTest, EndedProcessesReadAsNullOrWithoutProgram)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    auto live = ProcessReader::Read(child);
    ASSERT_NE(live, nullptr);
    ::kill(child, SIGKILL);
    // Poll until the kernel has made it a zombie, then read it: the main
    // thread in state Z and no other thread left (a sanitizer's runtime may
    // have started one in the child, which can still be exiting while the
    // main thread shows Z).
    const Clock::time_point start = Clock::now();
    bool zombie = false;
    while (!zombie && Clock::now() - start < std::chrono::seconds(10)) {
        ProcessReader::Sighting seen;
        zombie = ProcessReader::Look(child, false, seen) && seen.Ended();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(zombie);
    const auto ended = ProcessReader::Read(child);
    ASSERT_NE(ended, nullptr);
    EXPECT_TRUE(ended->processPath.empty());
    EXPECT_EQ(ended->auxValue, live->auxValue) << "same process, same start time";
    EXPECT_FALSE(SDK::ProcessUtils::IsProcessAlive(child));

    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(ProcessReader::Read(child), nullptr);
}

// Processes come and go while the whole table is read: every record that
// comes back is whole and belongs to the pid asked for; the rest are null.
TEST(ProcessReaderVanishTest, ReadingTheTableDuringChurnYieldsWholeRecordsOrNull)
{
    std::atomic<bool> stop{false};
    std::atomic<int> spawned{0};
    std::thread churn([&] {
        while (!stop.load()) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::execl("/bin/true", "true", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            spawned.fetch_add(1);
        }
    });
    int records = 0;
    int vanished = 0;
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(2)) {
        for (int pid : ProcessReader::ListPids()) {
            const auto info = ProcessReader::Read(pid);
            if (!info) {
                ++vanished;
                continue;
            }
            ++records;
            EXPECT_EQ(info->pid, pid);
            EXPECT_EQ(info->cmdline.size() <= ProcessReader::kCmdlineLimit, true);
        }
    }
    stop.store(true);
    churn.join();
    std::printf("[ figures  ] %d processes spawned, %d records read, %d vanished between listing and reading\n",
                spawned.load(), records, vanished);
    EXPECT_GT(records, 0);
}

struct CgroupCase {
    const char* name;
    std::string text;
    bool found;
    std::string id;
};

const std::string kId(64, 'c');

std::string ManyLines(int count, const std::string& line)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += std::to_string(i + 1) + ":" + line + "\n";
    }
    return text;
}

class CgroupBadInputTest : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupBadInputTest, ThousandsOfLinesAreWalkedToTheFirstContainerLine)
{
    std::string id = "untouched";
    EXPECT_EQ(SDK::ProcessUtils::ParseContainerIdFromCgroup(GetParam().text, id), GetParam().found);
    EXPECT_EQ(id, GetParam().id);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CgroupBadInputTest,
    ::testing::Values(
        CgroupCase{"ContainerLineAfter5000Others",
                   ManyLines(5000, "cpu:/system.slice/some.service") + "0::/docker/" + kId + "\n", true, kId},
        CgroupCase{"ContainerLineFirstOf5000",
                   "0::/docker/" + kId + "\n" + ManyLines(5000, "x:/docker/" + std::string(64, 'd')), true, kId},
        CgroupCase{"5000LinesWithoutContainer", ManyLines(5000, "memory:/user.slice/user-0.slice"), false, ""},
        CgroupCase{"OneLineOf100000Bytes", "0::/" + std::string(100000, 'a') + "\n", false, ""},
        CgroupCase{"5000EmptyLines", std::string(5000, '\n'), false, ""},
        CgroupCase{"NulAndNotUtf8Bytes", ManyLines(3000, std::string("\0\xff\xfe:/\x80", 6)) + "0::/docker/" + kId,
                   true, kId}),
    [](const ::testing::TestParamInfo<CgroupCase>& p) { return std::string(p.param.name); });

}  // namespace
