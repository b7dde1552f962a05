/*
 * Drives containerd through its ctr tool for tests, either the shared instance whose paths come
 * from the environment or one that a test starts and stops itself through a script. Commands run
 * as child processes and report by exit status, with their output trimmed and handed back on
 * request. The guard undoes what a test created in the order containerd demands: kill the process,
 * delete the task, then delete the container. Two helpers at the end turn ctr's JSON and fixture
 * files into test input.
 */
#include "support/PrivateContainerd.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <json/value.h>

#include "sdk/JsonUtils.h"
#include "sdk/StrUtils.h"
#include "support/ChildProcess.h"

namespace TestSupport {

namespace {

std::string FromEnvironment(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return value != nullptr && *value != '\0' ? value : fallback;
}

int RunCtr(const std::vector<std::string>& args, std::string* output, bool quiet)
{
    // The timeout command ends a ctr that hangs after 20 seconds, and its non-zero status then
    // reads as an ordinary failure.
    std::vector<std::string> argv{"timeout", "20", "ctr", "-a", PrivateContainerd::Socket()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string captured;
    const int status = RunProgram(argv, &captured, quiet);
    if (output != nullptr) {
        SDK::StrUtils::Trim(captured);
        *output = std::move(captured);
    }
    return status;
}

}  // namespace

std::string PrivateContainerd::Socket()
{
    return FromEnvironment("CM_TEST_CONTAINERD_SOCKET", "/run/velmora-test/containerd/containerd.sock");
}

std::string PrivateContainerd::StateDir()
{
    return FromEnvironment("CM_TEST_CONTAINERD_STATE", "/run/velmora-test/containerd/state");
}

bool PrivateContainerd::Available()
{
    std::string images;
    // The cheap file test comes first, so no process is started when there is no socket. The
    // result is not cached: each call asks again.
    return access(Socket().c_str(), F_OK) == 0 &&
           RunCtr({"-n", kNamespace, "images", "ls", "-q"}, &images, true) == 0 &&
           images.find(kImage) != std::string::npos;
}

int PrivateContainerd::Ctr(const std::vector<std::string>& args, std::string* output)
{
    return RunCtr(args, output, false);
}

int PrivateContainerd::CtrNs(const std::vector<std::string>& args, std::string* output)
{
    // The namespace is a global option of ctr and has to stand before the subcommand.
    std::vector<std::string> all{"-n", kNamespace};
    all.insert(all.end(), args.begin(), args.end());
    return RunCtr(all, output, false);
}

bool PrivateContainerd::RunPodContainer(const std::string& id, const std::string& podUid, const std::string& kind,
                                        const std::string& name, const std::vector<std::string>& options)
{
    // The labels and the cgroup path imitate a Kubernetes pod's container: podUid "u1" and id "c1"
    // give /kubepods/besteffort/podu1/c1.
    std::vector<std::string> args{"run",      "-d",
                                  "--label",  "io.kubernetes.pod.name=cm-pod",
                                  "--label",  "io.kubernetes.pod.namespace=cm-test",
                                  "--label",  "io.kubernetes.pod.uid=" + podUid,
                                  "--label",  "io.kubernetes.container.name=" + name,
                                  "--label",  "io.cri-containerd.kind=" + kind,
                                  "--cgroup", "/kubepods/besteffort/pod" + podUid + "/" + id};
    // Extra options must come before the image, since ctr takes what follows as the container id
    // and its command. The container ends by itself after 600 seconds.
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {kImage, id, "sleep", "600"});
    return CtrNs(args) == 0;
}

int PrivateContainerd::TaskPid(const std::string& id)
{
    std::string listing;
    RunCtr({"-n", kNamespace, "tasks", "ls"}, &listing, true);
    std::istringstream lines(listing);
    std::string name;
    std::string pid;
    std::string rest;
    // Each row is read as name, pid and the rest of the line, so "c1 4242 RUNNING" gives 4242 for
    // c1. A failed or empty listing falls through to 0, the same answer as for a task that is not
    // there.
    while (lines >> name >> pid && std::getline(lines, rest)) {
        if (name == id) {
            return std::atoi(pid.c_str());
        }
    }
    return 0;
}

std::string PrivateContainerd::UniqueId(const std::string& stem)
{
    // The pid separates test programs and the clock separates calls within one: stem "web", pid 77
    // and a count of 1234567890 give cm-web-77-567890.
    return "cm-" + stem + "-" + std::to_string(getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

// Both directories depend only on stem and pid, so two instances alive in one program need
// different stems.
OwnContainerd::OwnContainerd(const std::string& stem)
    : dir_("/run/velmora-test/" + stem + "-" + std::to_string(::getpid())),
      root_("/var/lib/velmora-test/" + stem + "-" + std::to_string(::getpid()))
{
}

OwnContainerd::~OwnContainerd()
{
    // Runs even if Start failed or was never called; the script's status is ignored.
    Script("stop");
}

bool OwnContainerd::Start()
{
    return Script("start") == 0;
}

bool OwnContainerd::Kill()
{
    std::ifstream file(dir_ + "/containerd.pid");
    // Stays 0 when the file is missing. The check below matters because kill with pid 0 would
    // signal the test's own process group.
    int pid = 0;
    file >> pid;
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0) {
        return false;
    }
    // Signal 0 delivers nothing and only tells whether the process exists. 200 rounds of 50 ms
    // wait about 10 seconds for it to go.
    for (int waited = 0; waited < 200 && ::kill(pid, 0) == 0; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::kill(pid, 0) != 0;
}

int OwnContainerd::Ctr(const std::vector<std::string>& args, std::string* output) const
{
    std::vector<std::string> argv{"timeout", "20", "ctr", "-a", Socket(), "-n", PrivateContainerd::kNamespace};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string captured;
    const int status = RunProgram(argv, &captured);
    if (output != nullptr) {
        SDK::StrUtils::Trim(captured);
        *output = std::move(captured);
    }
    return status;
}

int OwnContainerd::Script(const std::string& verb)
{
    std::vector<std::string> env = EnvironmentWithout("CM_CONTAINERD_DIR");
    env.push_back("CM_CONTAINERD_DIR=" + dir_);
    env.push_back("CM_CONTAINERD_ROOT=" + root_);
    return RunProgram({"bash", std::string(CM_SOURCE_DIR) + "/scripts/containerd-engine.sh", verb}, env, nullptr);
}

CtrContainerGuard::~CtrContainerGuard()
{
    // Last added goes first, so a container that depends on an earlier one is removed before it.
    for (auto id = ids_.rbegin(); id != ids_.rend(); ++id) {
        Remove(*id);
    }
}

void CtrContainerGuard::Remove(const std::string& id)
{
    const std::string ns = PrivateContainerd::kNamespace;
    RunCtr({"-n", ns, "tasks", "kill", "-s", "SIGKILL", id}, nullptr, true);
    // The task can be deleted only once its process has been reaped.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A pid of 0 also ends the wait, as there is then no task left to delete. Otherwise it
        // gives up after 100 tries, at least 5 seconds of sleep.
        if (RunCtr({"-n", ns, "tasks", "delete", id}, nullptr, true) == 0 || PrivateContainerd::TaskPid(id) == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Comes last because containerd refuses to delete a container whose task is still running.
    RunCtr({"-n", ns, "containers", "delete", id}, nullptr, true);
}

Containerd::Container ContainerFromCtrInfo(const std::string& ctrInfoJson, const std::string& ns)
{
    Json::Value info;
    // A failed expectation marks the test as failed but does not return, so the function still
    // builds a container from what was parsed.
    EXPECT_TRUE(SDK::JsonUtils::ParseJson(ctrInfoJson, info)) << ctrInfoJson.substr(0, 200);
    Containerd::Container container;
    container.ns = ns;
    container.id = info["ID"].asString();
    for (const std::string& key : info["Labels"].getMemberNames()) {
        container.labels[key] = info["Labels"][key].asString();
    }
    container.image = info["Image"].asString();
    container.runtime = info["Runtime"]["Name"].asString();
    container.snapshotter = info["Snapshotter"].asString();
    container.snapshotKey = info["SnapshotKey"].asString();
    // Tested with isMember because indexing a non-const value inserts a null member; without a
    // Spec, specJson is left untouched.
    if (info.isMember("Spec")) {
        container.specJson = SDK::JsonUtils::JsonToString(info["Spec"]);
    }
    return container;
}

std::string ContainerdFixture(const std::string& name)
{
    std::ifstream in(std::string(CM_FIXTURE_DIR) + "/containerd/" + name);
    // A missing fixture fails the calling test, which goes on with an empty string.
    EXPECT_TRUE(in.good()) << "fixture " << name;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace TestSupport
