// The layer-database rows of the root file system table. The mount-id files
// live under the engine's real data root, so every case runs in a child
// process with a private mount namespace and a tmpfs over /var/lib/docker:
// the engine on this machine never sees the files and its data stays intact.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "DockerUtil.h"

namespace {

const char* const kDataRoot = "/var/lib/docker";

enum ChildStatus { kPassed = 0, kFailed = 1, kNoNamespace = 77 };

bool MakeDirs(const std::string& path)
{
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

bool WriteMountId(const std::string& driver, const std::string& id, const std::string& content)
{
    const std::string dir = std::string(kDataRoot) + "/image/" + driver + "/layerdb/mounts/" + id;
    if (!MakeDirs(dir)) {
        return false;
    }
    std::ofstream out(dir + "/mount-id", std::ios::binary);
    out << content;
    return static_cast<bool>(out);
}

// Runs body in a child inside a private mount namespace with an empty tmpfs
// on the data root. The child writes one line per failed check to the pipe.
int RunIsolated(const std::function<void(std::string&)>& body, std::string& report)
{
    int fds[2];
    if (pipe(fds) != 0) {
        report = "pipe failed";
        return kFailed;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // Mounts made after unshare must not propagate back to the host's
        // namespace, or the tmpfs would hide the running engine's data.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(kNoNamespace);
        }
        if (!MakeDirs(kDataRoot) || mount("tmpfs", kDataRoot, "tmpfs", 0, "size=64m") != 0) {
            _exit(kNoNamespace);
        }
        std::string failures;
        body(failures);
        if (write(fds[1], failures.data(), failures.size()) < 0) {
            _exit(kFailed);
        }
        _exit(failures.empty() ? kPassed : kFailed);
    }
    close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        report.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        report += "child did not finish normally";
        return kFailed;
    }
    return WEXITSTATUS(status);
}

void ExpectIsolated(const std::function<void(std::string&)>& body)
{
    struct stat before {};
    const bool hadEngineData = stat("/var/lib/docker/image", &before) == 0;
    std::string report;
    const int status = RunIsolated(body, report);
    if (status == kNoNamespace) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") {
            FAIL() << "no private mount namespace with a tmpfs could be made (root required)";
        }
        GTEST_SKIP() << "no private mount namespace (root required)";
    }
    EXPECT_EQ(status, kPassed) << report;
    // The host's view of the data root is unchanged.
    struct stat after {};
    EXPECT_EQ(stat("/var/lib/docker/image", &after) == 0, hadEngineData);
    if (hadEngineData) {
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
}

struct Case {
    const char* name;
    const char* driver;
    const char* fileDriver;  // the layer database the mount-id file is written to; null: none
    std::string content;
    const char* before;
    bool result;
    std::string rootfs;
};

TEST(DockerUtilRootfs, LayerDatabaseRows)
{
    const std::string big(10485760, 'x');
    const std::vector<Case> cases = {
        {"overlay2", "overlay2", "overlay2", "d7279f8da7ce", "", true, "/var/lib/docker/overlay2/d7279f8da7ce/merged"},
        {"overlay2_line_break_kept", "overlay2", "overlay2", "abc\n", "", true,
         "/var/lib/docker/overlay2/abc\n/merged"},
        {"overlay2_empty_file", "overlay2", "overlay2", "", "", true, "/var/lib/docker/overlay2//merged"},
        {"aufs_no_suffix", "aufs", "aufs", "aufsid", "", true, "/var/lib/docker/aufs/mnt/aufsid"},
        {"devicemapper", "devicemapper", "devicemapper", "dmid", "", true,
         "/var/lib/docker/devicemapper/mnt/dmid/rootfs"},
        {"overlay2_missing_file", "overlay2", nullptr, "", "", false, ""},
        {"other_drivers_database_not_read", "aufs", "overlay2", "abc", "", false, ""},
        {"overlay_has_no_rule", "overlay", "overlay", "abc", "", false, ""},
        {"set_rootfs_kept", "overlay2", "overlay2", "abc", "/given", true, "/given"},
        {"at_size_limit", "aufs", "aufs", big, "", true, "/var/lib/docker/aufs/mnt/" + big},
        {"above_size_limit", "aufs", "aufs", big + "x", "", false, ""},
        {"mount_id_with_slash_refused", "overlay2", "overlay2", "../../../etc", "", false, ""},
        {"mount_id_dot_dot_refused", "overlay2", "overlay2", "..", "", false, ""},
    };
    ExpectIsolated([&cases](std::string& failures) {
        int index = 0;
        for (const Case& c : cases) {
            // A fresh id per case keeps the files of the cases apart.
            const std::string id = std::string(63, 'a') + static_cast<char>('a' + index++);
            if (c.fileDriver != nullptr && !WriteMountId(c.fileDriver, id, c.content)) {
                failures += std::string(c.name) + ": cannot write the mount-id file\n";
                continue;
            }
            std::string rootfs = c.before;
            const bool result = DockerUtil::GetRootfsPath(id, c.driver, rootfs);
            if (result != c.result || rootfs != c.rootfs) {
                failures +=
                    std::string(c.name) + ": got " + (result ? "true" : "false") + " '" + rootfs.substr(0, 80) + "'\n";
            }
        }
    });
}

TEST(DockerUtilRootfs, IdsThatLeaveTheirFolderAreRefused)
{
    ExpectIsolated([](std::string& failures) {
        const std::string real = std::string(64, 'b');
        if (!WriteMountId("overlay2", real, "realmount")) {
            failures += "cannot write the mount-id file\n";
            return;
        }
        const std::vector<std::pair<std::string, std::string>> refused = {
            {"../mounts/" + real, "overlay2"},
            {"..", "overlay2"},
            {".", "aufs"},
            {"", "overlay2"},
            {"../" + real, "overlayfs"},
            {std::string("a\0b", 3), "overlayfs"},
        };
        for (const auto& [id, driver] : refused) {
            std::string rootfs;
            if (DockerUtil::GetRootfsPath(id, driver, rootfs) || !rootfs.empty()) {
                failures += "accepted '" + id + "' with " + driver + ": '" + rootfs + "'\n";
            }
        }
    });
}

TEST(DockerUtilRootfs, UnreadableMountIdFails)
{
    ExpectIsolated([](std::string& failures) {
        const std::string id(64, 'd');
        // A directory where the file should be.
        if (!MakeDirs(std::string(kDataRoot) + "/image/overlay2/layerdb/mounts/" + id + "/mount-id")) {
            failures += "cannot make the directory\n";
            return;
        }
        std::string rootfs;
        if (DockerUtil::GetRootfsPath(id, "overlay2", rootfs) || !rootfs.empty()) {
            failures += "a directory was read as a mount id: '" + rootfs + "'\n";
        }
    });
}

// An overlay2 document without "Data" leaves the root empty; the layer
// database then supplies it, as the cache does after inspection.
TEST(DockerUtilRootfs, DocumentWithoutDataFallsBackToTheLayerDatabase)
{
    ExpectIsolated([](std::string& failures) {
        const std::string id(64, 'e');
        if (!WriteMountId("overlay2", id, "m1")) {
            failures += "cannot write the mount-id file\n";
            return;
        }
        Engine::ContainerInfo info;
        info.containerId = id;
        info.storageDriver = "overlay2";
        DockerUtil::GetContainerRootFs(Json::Value(Json::objectValue), info);
        if (!info.rootfs.empty()) {
            failures += "rootfs set without Data\n";
        }
        if (!DockerUtil::GetRootfsPath(info.containerId, info.storageDriver, info.rootfs) ||
            info.rootfs != "/var/lib/docker/overlay2/m1/merged") {
            failures += "got '" + info.rootfs + "'\n";
        }
    });
}

}  // namespace
