// Cost of the inspection: the module's mapping of a captured inspect
// document into a record (DockerUtil::MapContainerDocument, the very function
// GetContainerInfo runs), the whole inspection from documents in memory, and
// a whole GetContainerInfo against the real engine beside the same three
// requests (one container, two image inspections) made with the same client.
// Prints the mapping's figures and the ratio of the last two at the end; the
// mapping row is the one to compare between two builds of the module.
//
//   build/<dir>/bin/DockerUtilBench            (needs the engine and the test image)
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "DockerUtil.h"
#include "MemoryClient.h"
#include "sdk/DockerClient.h"
#include "sdk/JsonUtils.h"

#ifndef CM_FIXTURE_DIR
#define CM_FIXTURE_DIR "tests/fixtures"
#endif

namespace {

const char* const kSocket = "/var/run/docker.sock";
const char* const kImage = "velmora-test/busybox:latest";

Json::Value g_container;
Json::Value g_image;
Json::Value g_posture;  // a container with labels, posture and a health check
std::string g_realId;
std::string g_realImageId;

Json::Value Load(const std::string& name)
{
    std::ifstream in(std::string(CM_FIXTURE_DIR) + "/docker/" + name);
    std::stringstream buffer;
    buffer << in.rdbuf();
    Json::Value value;
    SDK::JsonUtils::ParseJson(buffer.str(), value);
    return value;
}

std::string Shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

// The section functions on an already parsed document.
void BM_MapSections(benchmark::State& state)
{
    Json::Value hostConfig;
    Json::Value graphDriver;
    Json::Value networkSettings;
    SDK::JsonUtils::GetSubobjectValue(g_container, "HostConfig", hostConfig);
    SDK::JsonUtils::GetSubobjectValue(g_container, "GraphDriver", graphDriver);
    SDK::JsonUtils::GetSubobjectValue(g_container, "NetworkSettings", networkSettings);
    for (auto _ : state) {
        Engine::ContainerInfo info;
        info.storageDriver = "overlay2";
        DockerUtil::GetContainerMounts(g_container, info);
        DockerUtil::GetContainerHostConfig(hostConfig, info);
        DockerUtil::GetContainerNetworkSettings(networkSettings, info);
        DockerUtil::GetContainerRootFs(graphDriver, info);
        benchmark::DoNotOptimize(info.ports.data());
    }
}
BENCHMARK(BM_MapSections);

// The whole inspection on captured documents, including the copies of the
// documents a client hands back and the sub-object copies.
void BM_MapWholeDocument(benchmark::State& state)
{
    BenchSupport::MemoryClient client(g_container, g_image);
    for (auto _ : state) {
        Engine::ContainerInfo info;
        DockerUtil::GetContainerInfo(client, "id", info);
        benchmark::DoNotOptimize(info.rootfs.data());
    }
}
BENCHMARK(BM_MapWholeDocument);

// The captured document of a container with labels (one over the value
// bound), user, read-only root, dropped capability, device and health check,
// mapped by the module's own function.
void BM_MapContainerDocument(benchmark::State& state)
{
    for (auto _ : state) {
        Engine::ContainerInfo info;
        DockerUtil::MapContainerDocument(g_posture, "id", info);
        benchmark::DoNotOptimize(info.rootfs.data());
    }
}
BENCHMARK(BM_MapContainerDocument);

// The whole inspection of the same document from memory: the copies a
// client hands back, the mapping and the image step.
void BM_InspectFromMemory(benchmark::State& state)
{
    BenchSupport::MemoryClient client(g_posture, g_image);
    for (auto _ : state) {
        Engine::ContainerInfo info;
        DockerUtil::GetContainerInfo(client, "id", info);
        benchmark::DoNotOptimize(info.rootfs.data());
    }
}
BENCHMARK(BM_InspectFromMemory);

void BM_RealGetContainerInfo(benchmark::State& state)
{
    if (g_realId.empty()) {
        state.SkipWithError("no engine or test image");
        return;
    }
    SDK::DockerClient client(kSocket);
    for (auto _ : state) {
        Engine::ContainerInfo info;
        if (!DockerUtil::GetContainerInfo(client, g_realId, info)) {
            state.SkipWithError("inspection failed");
            return;
        }
    }
}
BENCHMARK(BM_RealGetContainerInfo)->Unit(benchmark::kMicrosecond);

void BM_RealThreeRequests(benchmark::State& state)
{
    if (g_realId.empty()) {
        state.SkipWithError("no engine or test image");
        return;
    }
    SDK::DockerClient client(kSocket);
    for (auto _ : state) {
        Json::Value container;
        Json::Value image1;
        Json::Value image2;
        if (!client.InspectContainer(g_realId, container) || !client.InspectImage(g_realImageId, image1) ||
            !client.InspectImage(g_realImageId, image2)) {
            state.SkipWithError("request failed");
            return;
        }
    }
}
BENCHMARK(BM_RealThreeRequests)->Unit(benchmark::kMicrosecond);

// Keeps the mean real time per iteration of every run for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.iterations > 0 && run.run_type == Run::RT_Iteration) {
                perIteration[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv)
{
    g_container = Load("container-first.json");
    g_image = Load("image-busybox.json");
    g_posture = Load("container-posture.json");
    const std::string name = "du-bench-" + std::to_string(getpid());
    g_realId = Shell("docker run -d --name " + name + " -p 127.0.0.1::80/tcp --expose 9000 " + kImage +
                     " sleep 300 2>/dev/null");
    if (g_realId.size() != 64) {
        g_realId.clear();
    }
    g_realImageId = Shell(std::string("docker image inspect --format '{{.Id}}' ") + kImage + " 2>/dev/null");

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    Shell("docker rm -f " + name + " >/dev/null 2>&1");

    const auto whole = reporter.perIteration.find("BM_RealGetContainerInfo");
    const auto raw = reporter.perIteration.find("BM_RealThreeRequests");
    if (whole != reporter.perIteration.end() && raw != reporter.perIteration.end() && raw->second > 0) {
        std::printf("GetContainerInfo / three raw requests = %.3f (%.1f us vs %.1f us)\n", whole->second / raw->second,
                    whole->second * 1e6, raw->second * 1e6);
    }
    const auto mapping = reporter.perIteration.find("BM_MapContainerDocument");
    const auto fromMemory = reporter.perIteration.find("BM_InspectFromMemory");
    if (mapping != reporter.perIteration.end() && fromMemory != reporter.perIteration.end()) {
        std::printf("mapping of the posture document = %.2f us; whole inspection from memory = %.2f us\n",
                    mapping->second * 1e6, fromMemory->second * 1e6);
    }
    return 0;
}
