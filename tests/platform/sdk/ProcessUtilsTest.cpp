#include "sdk/ProcessUtils.h"

#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using SDK::ProcessUtils;

// A child that stays blocked until released; the test decides when it ends
// and when it is reaped.
class Child {
public:
    // The child takes the given command name before the constructor returns.
    explicit Child(const char* comm = nullptr)
    {
        int ready[2];
        if (::pipe(pipe_) != 0 || ::pipe(ready) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipe_[1]);
            if (comm != nullptr) {
                ::prctl(PR_SET_NAME, comm, 0, 0, 0);
            }
            ::close(ready[1]);
            char byte;
            while (::read(pipe_[0], &byte, 1) < 0) {
            }
            ::_exit(0);
        }
        ::close(pipe_[0]);
        ::close(ready[1]);
        char byte;
        while (::read(ready[0], &byte, 1) < 0) {
        }
        ::close(ready[0]);
    }
    ~Child()
    {
        Release();
        Reap();
    }
    int Pid() const { return pid_; }
    // Lets the child end and waits until it is a zombie, without reaping it.
    void EndWithoutReaping()
    {
        Release();
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT), 0);
    }
    void Reap()
    {
        if (pid_ > 0 && !reaped_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            reaped_ = true;
        }
    }

private:
    void Release()
    {
        if (pipe_[1] >= 0) {
            ::close(pipe_[1]);
            pipe_[1] = -1;
        }
    }
    int pipe_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool reaped_ = false;
};

TEST(ProcessUtilsTest, IsProcessAlive)
{
    EXPECT_TRUE(ProcessUtils::IsProcessAlive(::getpid()));
    EXPECT_TRUE(ProcessUtils::IsProcessAlive(1));
    for (const int pid : {0, -1, INT_MIN, INT_MAX}) {
        EXPECT_FALSE(ProcessUtils::IsProcessAlive(pid)) << pid;
    }

    // The state follows the last ')': a command name may itself hold ") Z (".
    Child child(") Z (x");
    ASSERT_GT(child.Pid(), 0);
    EXPECT_TRUE(ProcessUtils::IsProcessAlive(child.Pid()));
    child.EndWithoutReaping();
    EXPECT_FALSE(ProcessUtils::IsProcessAlive(child.Pid())) << "a zombie has ended";
    child.Reap();
    EXPECT_FALSE(ProcessUtils::IsProcessAlive(child.Pid()));
}

std::string Repeat(const std::string& unit, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += unit;
    }
    return text;
}

const std::string kId = "3f1c2b9a8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3";
const std::string kInner = Repeat("0123456789abcdef", 4);

std::string Upper(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

struct CgroupCase {
    const char* what;
    std::string text;
    std::string id;
};

TEST(ProcessUtilsTest, ParseContainerIdFromRealWorldCgroupLines)
{
    ASSERT_EQ(kId.size(), 64u);
    const std::string v1Host = "9:name=systemd:/\n8:pids:/\n7:blkio:/\n6:freezer:/\n5:devices:/\n";
    const std::vector<CgroupCase> cases = {
        {"v1 cgroupfs", "4:memory:/docker/" + kId + "\n", kId},
        {"v1 file of this host's shape", v1Host + "4:memory:/docker/" + kId + "\n3:cpuset:/\n0::/\n", kId},
        {"v2 cgroupfs", "0::/docker/" + kId + "\n", kId},
        {"v2 systemd", "0::/system.slice/docker-" + kId + ".scope\n", kId},
        {"v1 systemd", "1:name=systemd:/system.slice/docker-" + kId + ".scope\n", kId},
        {"systemd inside container", "0::/system.slice/docker-" + kId + ".scope/init.scope\n", kId},
        {"rootless", "0::/user.slice/user-1000.slice/user@1000.service/user.slice/docker-" + kId + ".scope\n", kId},
        {"kubepods slice",
         "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod0b1c2d3e_4f5a_6b7c.slice/docker-" + kId +
             ".scope\n",
         kId},
        {"nested cgroupfs: innermost", "0::/docker/" + kId + "/docker/" + kInner + "\n", kInner},
        {"nested under systemd: innermost", "0::/system.slice/docker-" + kId + ".scope/docker/" + kInner, kInner},
        {"no trailing newline, CRLF", "0::/docker/" + kId + "\r\n", kId},
        {"junk lines first", "garbage\n\n::\n:::\n0:\n/docker/" + kInner + "\n12:cpu:/docker/" + kId + "\n", kId},
        {"first container line wins", "0::/\n4:memory:/docker/" + kId + "\n3:cpu:/docker/" + kInner + "\n", kId},

        {"empty", "", ""},
        {"v2 root", "0::/\n", ""},
        {"v2 init.scope", "0::/init.scope\n", ""},
        {"host session", "0::/user.slice/user-0.slice/session-3.scope\n", ""},
        {"this host's own process", v1Host + "4:memory:/process_api/990fea5d340e7cd89e504e739b87f0db\n0::/\n", ""},
        {"63 hex", "0::/docker/" + kId.substr(1) + "\n", ""},
        {"65 hex", "0::/docker/" + kId + "0\n", ""},
        {"upper-case hex", "0::/docker/" + Upper(kId) + "\n", ""},
        {"upper-case scope", "0::/system.slice/docker-" + Upper(kId) + ".scope\n", ""},
        {"short scope", "0::/system.slice/docker-" + kId.substr(0, 12) + ".scope\n", ""},
        {"non-hex", "0::/docker/" + kId.substr(0, 63) + "g\n", ""},
        {"docker inside a segment", "0::/mydocker/" + kId + "\n", ""},
        {"docker-compose segment", "0::/docker-compose/" + kId + "\n", ""},
        {"docker glued to the id", "0::/docker" + kId + "\n", ""},
        {"suffix on the id", "0::/docker/" + kId + "-init\n", ""},
        {"scope with a prefix", "0::/system.slice/xdocker-" + kId + ".scope\n", ""},
        {"scope with a suffix", "0::/system.slice/docker-" + kId + ".scope.bak\n", ""},
        {"other runtimes",
         "0::/system.slice/cri-containerd-" + kId + ".scope\n0::/machine.slice/libpod-" + kId + ".scope\n", ""},
        {"bare kubepods id", "0::/kubepods/besteffort/pod0b1c2d3e/" + kId + "\n", ""},
        {"docker without id", "0::/docker/\n0::/docker\n", ""},
        {"no path field", "/docker/" + kId + "\n", ""},
    };
    for (const auto& c : cases) {
        std::string id = "stale";
        EXPECT_EQ(ProcessUtils::ParseContainerIdFromCgroup(c.text, id), !c.id.empty()) << c.what;
        EXPECT_EQ(id, c.id) << c.what;
    }
}

TEST(ProcessUtilsTest, ParseContainerIdFromLongCgroupFile)
{
    const std::string junk = Repeat("7:blkio:/system.slice/some-service.service/with/deep/path\n", 5000);
    std::string id;
    EXPECT_TRUE(ProcessUtils::ParseContainerIdFromCgroup(junk + "4:memory:/docker/" + kId + "\n", id));
    EXPECT_EQ(id, kId);
    EXPECT_FALSE(ProcessUtils::ParseContainerIdFromCgroup(junk + Repeat("/", 100000), id));
    EXPECT_EQ(id, "");
}

TEST(ProcessUtilsTest, GetContainerIdReadsProc)
{
    std::string id = "stale";
    ASSERT_EQ(ProcessUtils::GetContainerID(::getpid(), id), 0);
    // This test may itself run inside a container: whatever the file says
    // must be what the reader returns, and it is either nothing or a full id.
    std::string expected;
    std::string text;
    {
        FILE* file = std::fopen("/proc/self/cgroup", "r");
        ASSERT_NE(file, nullptr);
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
            text.append(buffer, got);
        }
        std::fclose(file);
    }
    ProcessUtils::ParseContainerIdFromCgroup(text, expected);
    EXPECT_EQ(id, expected);
    EXPECT_TRUE(id.empty() || id.size() == 64u);

    Child child;
    child.EndWithoutReaping();
    child.Reap();
    for (const int pid : {child.Pid(), INT_MAX, -1}) {
        id = "stale";
        EXPECT_NE(ProcessUtils::GetContainerID(pid, id), 0) << pid;
        EXPECT_TRUE(id.empty());
    }
}

}  // namespace
