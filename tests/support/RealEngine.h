#pragma once

#include <string>
#include <vector>

namespace TestSupport {

// Access to the real Docker engine on /var/run/docker.sock for tests.
// scripts/docker-engine.sh starts it and imports the busybox test image.
class RealEngine {
public:
    static constexpr const char* kSocket = "/var/run/docker.sock";
    static constexpr const char* kImage = "velmora-test/busybox:latest";

    // True when the engine answers and the test image exists.
    static bool Available();
    // Runs a docker CLI command line (arguments are passed unchanged to the
    // docker client, no shell); returns its exit status and trimmed stdout.
    static int Docker(const std::vector<std::string>& args, std::string* output = nullptr);
    // A container name unique to this test run.
    static std::string UniqueName(const std::string& stem);
    // True when CI=true is set: real-engine tests must then run.
    static bool RequiredByEnvironment();
};

// Skips the current test when the real engine is missing, except under CI
// (CI=true), where a missing engine is a failure.
#define REQUIRE_REAL_ENGINE()                                                         \
    do {                                                                              \
        if (!::TestSupport::RealEngine::Available()) {                                \
            if (::TestSupport::RealEngine::RequiredByEnvironment()) {                 \
                FAIL() << "the Docker engine is required under CI but not available"; \
            }                                                                         \
            GTEST_SKIP() << "no Docker engine (run scripts/docker-engine.sh)";        \
        }                                                                             \
    } while (0)

// Removes the named containers when it goes out of scope (also on failure).
class ContainerGuard {
public:
    ContainerGuard() = default;
    explicit ContainerGuard(std::string name) { Add(std::move(name)); }
    ~ContainerGuard();
    void Add(std::string name) { names_.push_back(std::move(name)); }

private:
    std::vector<std::string> names_;
};

}  // namespace TestSupport
