#pragma once

#include <string>
#include <vector>

#include "support/RealEngine.h"

namespace TestSupport {

// Access to the Podman service that scripts/podman-engine.sh runs on Podman's
// rootful default socket, with its private configuration and the busybox
// test image. The podman CLI the tests run uses that same configuration
// (CONTAINERS_CONF and CONTAINERS_STORAGE_CONF at the paths below, which the
// script writes), so what the CLI makes the service sees, and nothing of
// another Podman store on the host is touched.
class PodmanEngine {
public:
    static constexpr const char* kSocket = "/run/podman/podman.sock";
    static constexpr const char* kImage = "velmora-test/busybox:latest";
    static constexpr const char* kContainersConf = "/var/lib/velmora-test/podman/containers.conf";
    static constexpr const char* kStorageConf = "/var/lib/velmora-test/podman/storage.conf";

    // True when the service answers /_ping on kSocket and the test image is
    // in its store (checked once per test program).
    static bool Available();
    // Runs a podman CLI command line (no shell) with the private
    // configuration; its exit status and trimmed stdout.
    static int Podman(const std::vector<std::string>& args, std::string* output = nullptr);
};

// Skips the current test with a clear message when no Podman service answers
// (scripts/test.sh starts one; under CI, as for Docker, a missing one fails).
#define REQUIRE_PODMAN_ENGINE()                                                                            \
    do {                                                                                                   \
        if (!::TestSupport::PodmanEngine::Available()) {                                                   \
            if (::TestSupport::RealEngine::RequiredByEnvironment()) {                                      \
                FAIL() << "the Podman service is required under CI but does not answer";                   \
            }                                                                                              \
            GTEST_SKIP() << "no Podman service on /run/podman/podman.sock (run scripts/podman-engine.sh)"; \
        }                                                                                                  \
    } while (0)

// Removes the named Podman containers and pods when it goes out of scope
// (also on failure).
class PodmanGuard {
public:
    PodmanGuard() = default;
    explicit PodmanGuard(std::string container) { AddContainer(std::move(container)); }
    ~PodmanGuard();
    PodmanGuard(const PodmanGuard&) = delete;
    PodmanGuard& operator=(const PodmanGuard&) = delete;
    void AddContainer(std::string name) { containers_.push_back(std::move(name)); }
    void AddPod(std::string name) { pods_.push_back(std::move(name)); }

private:
    std::vector<std::string> containers_;
    std::vector<std::string> pods_;
};

}  // namespace TestSupport
