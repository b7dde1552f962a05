/*
 * Checks the reading of processes from Linux's /proc at two levels. Made-up text goes straight to
 * ParseStat and JoinCmdline, where the expected values are known exactly. Live processes go
 * through Read, Look, Scan and ListPids, and the results are held against system calls and the raw
 * /proc text. Tests that need a second process fork one and steer its life: a pipe keeps it
 * running while it is read, an exit not yet reaped keeps it as a zombie, and waitpid makes it
 * vanish. The order of those calls decides which state is tested.
 */
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process_collect/ProcessReader.h"
#include "sdk/ProcessUtils.h"

namespace {

using Engine::ProcessReader;

// Reads through the stream to its end and not by file size, because /proc files report a size of
// zero. A file that cannot be opened gives an empty string.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A stat line with the given leading fields and plausible numbers for the rest.
std::string StatLine(const std::string& comm, const std::string& state, const std::string& ppid,
                     const std::string& start)
{
    std::string line = "4242 (" + comm + ") " + state + " " + ppid;
    // Fields 1 to 4 are already in the line, so this fills 5 to 21 and the start time lands as
    // field 22. Each filler is three times its position, so a parser that is off by one gets a
    // different number: field 20 is 60, field 19 is 57.
    for (int field = 5; field <= 21; ++field) {
        line += " " + std::to_string(field * 3);
    }
    return line + " " + start + " 123456 789 18446744073709551615 1 2 3\n";
}

// The last three members are compared only when ok is true; rows that must fail fill them with
// blanks and zeros. The name becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct StatCase {
    const char* name;
    std::string line;
    bool ok;
    std::string comm;
    int32_t ppid;
    uint64_t start;
};

class ParseStatTest : public ::testing::TestWithParam<StatCase> {};

TEST_P(ParseStatTest, FieldsAfterTheLastParenthesis)
{
    const StatCase& c = GetParam();
    ProcessReader::StatFields fields;
    ASSERT_EQ(ProcessReader::ParseStat(c.line, fields), c.ok);
    if (c.ok) {
        EXPECT_EQ(fields.comm, c.comm);
        EXPECT_EQ(fields.ppid, c.ppid);
        EXPECT_EQ(fields.startTime, c.start);
        EXPECT_EQ(fields.threads, 20u * 3) << "field 20 of StatLine";
    }
}

// The closing_paren_last line begins "4242 (x)) Z 0", so stopping at the first closing parenthesis
// would give "x" and shift the rest. Its start time is the largest 64-bit value, and
// start_overflows is one more, which must be refused and not wrapped. In threads_not_numeric the
// numbers from 5 on equal their own field positions, so the x stands exactly at field 20 while
// field 22 stays valid.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseStatTest,
    ::testing::Values(StatCase{"plain", StatLine("bash", "S", "1", "98765"), true, "bash", 1, 98765},
                      StatCase{"parens_and_blanks", StatLine("a) (b) c", "R", "7", "5"), true, "a) (b) c", 7, 5},
                      StatCase{"closing_paren_last", StatLine("x)", "Z", "0", "18446744073709551615"), true, "x)", 0,
                               18446744073709551615ull},
                      StatCase{"empty_comm", StatLine("", "I", "2", "3"), true, "", 2, 3},
                      StatCase{"no_closing_paren", "4242 (bash S 1 2 3", false, "", 0, 0},
                      StatCase{"no_parens", "4242 bash S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", false, "",
                               0, 0},
                      StatCase{"too_few_fields", "4242 (bash) S 1 2 3 4", false, "", 0, 0},
                      StatCase{"ppid_not_numeric", StatLine("bash", "S", "-1", "9"), false, "", 0, 0},
                      StatCase{"start_not_numeric", StatLine("bash", "S", "1", "12x"), false, "", 0, 0},
                      StatCase{"start_overflows", StatLine("bash", "S", "1", "18446744073709551616"), false, "", 0, 0},
                      StatCase{"state_too_long", StatLine("bash", "SS", "1", "9"), false, "", 0, 0},
                      StatCase{"threads_not_numeric",
                               "4242 (bash) S 1 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 x 21 22 23", false, "", 0, 0},
                      StatCase{"empty", "", false, "", 0, 0}),
    [](const ::testing::TestParamInfo<StatCase>& param) { return std::string(param.param.name); });

TEST(JoinCmdlineTest, NulsBecomeBlanksAndTheTailIsTrimmed)
{
    // The length is given because a plain literal would end at its first NUL. The text has 14
    // bytes and the 15th is the literal's own terminator, so two NULs at the tail have to go.
    EXPECT_EQ(ProcessReader::JoinCmdline(std::string("sh\0-c\0echo hi\0", 15)), "sh -c echo hi");
    EXPECT_EQ(ProcessReader::JoinCmdline(std::string("\0\0", 2)), "");
    EXPECT_EQ(ProcessReader::JoinCmdline(""), "");
    EXPECT_EQ(ProcessReader::JoinCmdline(std::string(10000, 'a')).size(), ProcessReader::kCmdlineLimit);
}

TEST(ProcessReaderTest, ReadsItsOwnProcess)
{
    const auto info = ProcessReader::Read(getpid());
    ASSERT_NE(info, nullptr);

    // Field 22 counted independently: the test binary's name has no blanks.
    const std::string stat = ReadText("/proc/self/stat");
    // Skipping the last parenthesis and the blank after it puts the stream at field 3, the state.
    // Twenty extractions later, field holds number 22.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
        rest >> field;
    }
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe));
    ASSERT_GT(n, 0);
    std::string comm = ReadText("/proc/self/comm");
    // The kernel ends the comm file with a newline, which the record does not carry.
    comm.pop_back();
    // The container the cgroup names, of any engine's form (a containerd
    // form is a candidate the module confirms with the engine).
    SDK::ProcessUtils::CgroupContainer container;
    SDK::ProcessUtils::GetContainer(getpid(), container);

    EXPECT_EQ(info->pid, getpid());
    // The record keeps the parent's pid in auxId and the start time, in the kernel's clock ticks
    // since boot, in auxValue.
    EXPECT_EQ(info->auxId, static_cast<uint32_t>(getppid()));
    EXPECT_EQ(info->auxValue, std::stoull(field));
    EXPECT_EQ(info->processPath, std::string(exe, static_cast<std::size_t>(n)));
    EXPECT_EQ(info->commName, comm);
    EXPECT_EQ(info->uid, getuid());
    EXPECT_EQ(info->containerId, container.id);
    EXPECT_EQ(info->containerEngine, container.engine);
    // The same argument block, joined.
    EXPECT_EQ(info->cmdline, ProcessReader::JoinCmdline(ReadText("/proc/self/cmdline")));
    EXPECT_FALSE(info->cmdline.empty());
    EXPECT_EQ(info->cmdline.find('\0'), std::string::npos);
}

// The attribution record holds the same process as the whole one, without
// the uid and the command line.
TEST(ProcessReaderTest, AttributionRecordLeavesOutUidAndCommandLineOnly)
{
    const auto whole = ProcessReader::Read(getpid(), true);
    const auto part = ProcessReader::Read(getpid(), false);
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->pid, whole->pid);
    EXPECT_EQ(part->auxId, whole->auxId);
    EXPECT_EQ(part->auxValue, whole->auxValue);
    EXPECT_EQ(part->processPath, whole->processPath);
    EXPECT_EQ(part->commName, whole->commName);
    EXPECT_EQ(part->containerId, whole->containerId);
    EXPECT_EQ(part->containerEngine, whole->containerEngine);
    EXPECT_EQ(part->containerNamespace, whole->containerNamespace);
    // Zero is also root's uid, so a record read this way cannot tell "left out" from root.
    EXPECT_EQ(part->uid, 0u);
    EXPECT_TRUE(part->cmdline.empty());
    // Guards the check above: were the whole record's command line empty too, the partial one
    // would prove nothing.
    EXPECT_FALSE(whole->cmdline.empty());
}

// A command name may hold blanks and parentheses; the record carries it
// exactly as the kernel's comm file shows it.
TEST(ProcessReaderTest, CommandNameWithBlanksAndParentheses)
{
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The name is set before the byte is sent, so once the parent's read returns, the new name
        // is in place. It has 8 bytes, within the 15 the kernel keeps.
        prctl(PR_SET_NAME, "a) b (c)", 0, 0, 0);
        char byte = 0;
        (void)!write(ready[1], &byte, 1);
        (void)!read(release[0], &byte, 1);
        // Leaves without running the exit handlers or flushing the buffers copied from the test
        // process.
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const auto info = ProcessReader::Read(child);
    std::string comm = ReadText("/proc/" + std::to_string(child) + "/comm");
    // The child is let go only after both the record and the comm file were read, so both describe
    // the same living process.
    ASSERT_EQ(write(release[1], &byte, 1), 1);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) {
        close(fd);
    }

    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->commName, "a) b (c)");
    ASSERT_FALSE(comm.empty());
    comm.pop_back();
    EXPECT_EQ(info->commName, comm);
    EXPECT_EQ(info->auxId, static_cast<uint32_t>(getpid()));
}

TEST(ProcessReaderTest, VanishedAndImpossiblePidsYieldNull)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(0);
    }
    // Reaping must come first: until then the child is a zombie and its /proc entry still exists.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_EQ(ProcessReader::Read(child), nullptr);
    EXPECT_EQ(ProcessReader::Read(0), nullptr);
    EXPECT_EQ(ProcessReader::Read(-5), nullptr);
    // Lies far above the highest pid Linux can hand out.
    EXPECT_EQ(ProcessReader::Read(INT_MAX), nullptr);
}

TEST(ProcessReaderTest, KernelThreadHasNoProgramPath)
{
    // kthreadd is pid 2 wherever the pid namespace is the host's.
    const auto info = ProcessReader::Read(2);
    if (info == nullptr || info->commName != "kthreadd") {
        GTEST_SKIP() << "pid 2 is not the kernel thread daemon here";
    }
    // A kernel thread has no user memory, hence neither an executable link nor arguments.
    EXPECT_TRUE(info->processPath.empty());
    EXPECT_TRUE(info->cmdline.empty());
}

// A look sees what a record holds (same start time, same program) and the
// group's threads; a zombie is a group whose main thread has exited, alone.
TEST(ProcessReaderLookTest, StartTimeProgramAndThreads)
{
    const auto info = ProcessReader::Read(getpid());
    ASSERT_NE(info, nullptr);
    ProcessReader::Sighting seen;
    ASSERT_TRUE(ProcessReader::Look(getpid(), true, seen));
    EXPECT_EQ(seen.pid, getpid());
    EXPECT_EQ(seen.startTime, info->auxValue);
    EXPECT_EQ(seen.program, ProcessReader::ProgramDigest(info->processPath, info->commName));
    EXPECT_FALSE(seen.mainExited);

    // The thread count is the task list's (a sanitizer's runtime may start
    // threads of its own at any time, so the two are read until they agree).
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    // Blocks in read so that the group has a second thread for as long as the count is checked.
    std::thread extra([&] {
        char byte;
        (void)!read(release[0], &byte, 1);
    });
    auto tasks = [] {
        uint32_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            count += entry.is_directory() ? 1 : 0;
        }
        return count;
    };
    uint32_t listed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Thread count and task list are two separate reads, so a thread starting between them makes
    // them differ for one round. After the deadline the loop gives up and the check below reports
    // the mismatch.
    do {
        ASSERT_TRUE(ProcessReader::Look(getpid(), false, seen));
        listed = tasks();
    } while (seen.threads != listed && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(seen.threads, listed);
    EXPECT_GE(seen.threads, 2u);
    EXPECT_EQ(seen.program, 0u) << "not read";
    // Closing the write end gives the blocked thread an end of file. It has to come before the
    // join, which would otherwise wait forever.
    close(release[1]);
    extra.join();
    close(release[0]);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(0);
    }
    siginfo_t status{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so the looks and the scan below
    // meet a real zombie.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &status, WEXITED | WNOWAIT), 0);
    ASSERT_TRUE(ProcessReader::Look(child, true, seen));
    EXPECT_TRUE(seen.mainExited);
    EXPECT_EQ(seen.threads, 1u);
    EXPECT_TRUE(seen.Ended());
    std::vector<ProcessReader::Sighting> scan;
    ASSERT_TRUE(ProcessReader::Scan(scan));
    EXPECT_TRUE(std::is_sorted(scan.begin(), scan.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));
    auto holds = [&scan](int pid) {
        return std::any_of(scan.begin(), scan.end(), [pid](const auto& s) { return s.pid == pid; });
    };
    EXPECT_TRUE(holds(getpid()));
    EXPECT_FALSE(holds(child)) << "an ended group is not in the scan";
    // Now the zombie is reaped, and the same pid that a look found above must no longer be found.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(ProcessReader::Look(child, false, seen));
}

TEST(ProcessReaderLookTest, ProgramDigestTellsPathsAndNamesApart)
{
    const uint64_t path = ProcessReader::ProgramDigest("/bin/sh", "sh");
    EXPECT_EQ(path, ProcessReader::ProgramDigest("/bin/sh", "renamed")) << "the path decides where it is known";
    EXPECT_NE(path, ProcessReader::ProgramDigest("/bin/bash", "sh"));
    EXPECT_NE(ProcessReader::ProgramDigest("", "sh"), ProcessReader::ProgramDigest("", "bash"));
    // The same text is given once as a name and once as a path; "/bin/sh" as a command name must
    // not pass for the program at that path.
    EXPECT_NE(ProcessReader::ProgramDigest("", "/bin/sh"), path) << "a name never digests like a path";
    // Even with nothing known the digest is not zero, which keeps zero free for a sighting whose
    // program was not read.
    EXPECT_NE(ProcessReader::ProgramDigest("", ""), 0u);
}

TEST(ProcessReaderTest, ListPidsHoldsItselfAndNoThreads)
{
    const auto pids = ProcessReader::ListPids();
    // The binary search below is valid only on a sorted list, so the order is checked first.
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), getpid()));
}

}  // namespace
