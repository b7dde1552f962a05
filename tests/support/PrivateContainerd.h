#pragma once

#include <string>
#include <vector>

#include "ContainerdTypes.h"
#include "support/RealEngine.h"

namespace TestSupport {

// The private containerd that scripts/containerd-engine.sh starts (own socket,
// root and state; the busybox test image in the namespace k8s.io). The
// socket and state folder can be moved with CM_TEST_CONTAINERD_SOCKET and
// CM_TEST_CONTAINERD_STATE, as the script's `env` verb prints them.
class PrivateContainerd {
public:
    static constexpr const char* kNamespace = "k8s.io";
    static constexpr const char* kImage = "docker.io/velmora-test/busybox:latest";

    static std::string Socket();
    static std::string StateDir();
    // True when it answers and holds the test image.
    static bool Available();
    // ctr against it (no shell); exit status, trimmed stdout in output.
    static int Ctr(const std::vector<std::string>& args, std::string* output = nullptr);
    // ctr in namespace kNamespace.
    static int CtrNs(const std::vector<std::string>& args, std::string* output = nullptr);
    // The pid `ctr task ls` gives for the container; 0 when it has no task.
    static int TaskPid(const std::string& id);
    // A container id unique to this test run.
    static std::string UniqueId(const std::string& stem);
    // `ctr -n k8s.io run -d` as the kubelet's containers look: the
    // Kubernetes labels (pod "cm-pod" in namespace "cm-test" with podUid, the
    // container name, io.cri-containerd.kind = kind) and the kubelet-style
    // cgroup parent /kubepods/besteffort/pod<podUid>/<id>; options go before
    // the image, and the container runs `sleep 600`. True when ctr succeeded.
    static bool RunPodContainer(const std::string& id, const std::string& podUid, const std::string& kind,
                                const std::string& name, const std::vector<std::string>& options = {});
};

// Skips the current test when the private containerd does not answer, except
// under CI (CI=true), where that is a failure.
#define REQUIRE_PRIVATE_CONTAINERD()                                                                  \
    do {                                                                                              \
        if (!::TestSupport::PrivateContainerd::Available()) {                                         \
            if (::TestSupport::RealEngine::RequiredByEnvironment()) {                                 \
                FAIL() << "the private containerd is required under CI but does not answer";          \
            }                                                                                         \
            GTEST_SKIP() << "no private containerd on " << ::TestSupport::PrivateContainerd::Socket() \
                         << " (run scripts/containerd-engine.sh)";                                    \
        }                                                                                             \
    } while (0)

// Ends the tasks and removes the containers it was given (in namespace
// kNamespace) when it goes out of scope, also after a failed test; the last
// added goes first, so a container that joins another's namespace goes
// before it.
class CtrContainerGuard {
public:
    CtrContainerGuard() = default;
    ~CtrContainerGuard();
    CtrContainerGuard(const CtrContainerGuard&) = delete;
    CtrContainerGuard& operator=(const CtrContainerGuard&) = delete;
    void Add(std::string id) { ids_.push_back(std::move(id)); }
    // Ends and removes one now (its task, then the container).
    static void Remove(const std::string& id);

private:
    std::vector<std::string> ids_;
};

// A private containerd of one test alone (scripts/containerd-engine.sh with
// folders of its own: /run/velmora-test/<stem>-<pid>, /var/lib/velmora-test/
// <stem>-<pid>), so that stopping it disturbs no other test: started,
// killed without clearing, started again on the same folders; stopped and
// cleared when it goes out of scope.
class OwnContainerd {
public:
    explicit OwnContainerd(const std::string& stem);
    ~OwnContainerd();
    OwnContainerd(const OwnContainerd&) = delete;
    OwnContainerd& operator=(const OwnContainerd&) = delete;
    bool Start();
    // Ends containerd as a shutdown of the host's service would (SIGTERM);
    // the tasks' shims live on.
    bool Kill();
    std::string Socket() const { return dir_ + "/containerd.sock"; }
    std::string StateDir() const { return dir_ + "/state"; }
    // ctr against it in namespace PrivateContainerd::kNamespace; the exit status.
    int Ctr(const std::vector<std::string>& args, std::string* output = nullptr) const;

private:
    int Script(const std::string& verb);
    std::string dir_;
    std::string root_;
};

// The container of a `ctr containers info` document (tests/fixtures/containerd/
// or the live answer), as the client hands one out: its runtime configuration written back to
// JSON. ns is the namespace it came from.
Containerd::Container ContainerFromCtrInfo(const std::string& ctrInfoJson, const std::string& ns);
// A fixture of tests/fixtures/containerd/ as text; a missing file fails the test.
std::string ContainerdFixture(const std::string& name);

}  // namespace TestSupport
