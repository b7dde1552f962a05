// A running container that keeps swapping folders for links to a host folder
// (one of its root file system, and the source of one of its mounts, which
// lies in another mount), while the collection task is asked about a file
// below each thousands of times: no answer names the host's folder, and the
// root and relative path, opened with openat2 and RESOLVE_IN_ROOT, always
// reach the container's file.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ContainerTask.h"
#include "support/RealEngine.h"
#include "support/TempTree.h"

namespace {

using TestSupport::RealEngine;

constexpr int kRounds = 3000;

// The content of relative opened from root the way a careful caller opens
// it; empty when it cannot be opened.
std::string ReadInRoot(const std::string& root, const std::string& relative)
{
    const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return "";
    }
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    ::close(dir);
    if (fd < 0) {
        return "";
    }
    char buffer[64];
    const ssize_t length = ::read(static_cast<int>(fd), buffer, sizeof buffer);
    ::close(static_cast<int>(fd));
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

TEST(PathSwapRealEngineTest, AFolderSwappedForALinkToTheHostNeverLeadsThere)
{
    REQUIRE_REAL_ENGINE();
    TestSupport::TempTree tree("path_swap");
    tree.File("hostdir/f", "host\n");
    tree.File("outer/inner/f", "container\n");
    const std::string hostDir = tree.Path("hostdir");
    const std::string name = RealEngine::UniqueName("path-swap");
    TestSupport::ContainerGuard guard(name);
    // The container has a folder of its own at the host folder's path too,
    // so the link resolves inside it to a file of the container.
    const std::string script = "mkdir -p /w/d " + hostDir + " && echo container > /w/d/f && echo copy > " + hostDir +
                               "/f && while :; do mv /w/d /w/real; ln -s " + hostDir +
                               " /w/d; rm /w/d; mv /w/real /w/d; mv /outer/inner /outer/x; ln -s " + hostDir +
                               " /outer/inner; rm /outer/inner; mv /outer/x /outer/inner; done";
    std::string id;
    ASSERT_EQ(RealEngine::Docker({"run", "-d", "--name", name, "-v", tree.Path("outer") + ":/outer", "-v",
                                  tree.Path("outer/inner") + ":/inner", RealEngine::kImage, "sh", "-c", script},
                                 &id),
              0);
    ASSERT_EQ(id.size(), 64u);

    Engine::ContainerTask task;
    std::shared_ptr<Engine::ContainerInfo> record;
    ASSERT_TRUE(task.cache.InsertContainer(id, record));
    ASSERT_TRUE(record);

    int opened = 0;
    int answered = 0;
    for (int round = 0; round < kRounds; ++round) {
        const char* const path = round % 2 == 0 ? "/w/d/f" : "/inner/f";
        std::string root;
        std::string relative;
        if (task.GetPathRootInContainer(path, id, root, relative)) {
            const std::string content = ReadInRoot(root, relative);
            ASSERT_NE(content, "host\n") << path << ": " << root << " " << relative;
            opened += content.empty() ? 0 : 1;
        }
        std::string hostPath;
        std::string containerName;
        std::string imageName;
        std::string imageId;
        if (task.GetPathInContainer(path, id, hostPath, containerName, imageName, imageId)) {
            ASSERT_NE(hostPath.compare(0, hostDir.size(), hostDir), 0) << hostPath;
            ++answered;
        }
    }
    EXPECT_GT(opened, 0) << "the helper never opened the container's file";
    EXPECT_GT(answered, 0);
}

}  // namespace
