// Cost of the inspection: the mapping of a captured inspect document into a
// record, and a whole GetContainerInfo against the real engine beside the
// same three requests (one container, two image inspections) made with the
// same client. Prints the ratio of the two at the end, and the ratio of the
// mapping of a document with labels, posture and health with and without
// the record's sections for them.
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
#include "InspectMapping.h"
#include "sdk/DockerClient.h"
#include "sdk/JsonUtils.h"
#include "support/RecordDump.h"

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
    BenchMapping::MemoryClient client(g_container, g_image);
    for (auto _ : state) {
        Engine::ContainerInfo info;
        DockerUtil::GetContainerInfo(client, "id", info);
        benchmark::DoNotOptimize(info.rootfs.data());
    }
}
BENCHMARK(BM_MapWholeDocument);

// The captured document with labels (one over the value bound), user,
// read-only root, dropped capability, device and health: mapped with the
// record's members as they were, and with the labels, posture and state
// sections as well. main prints the ratio.
void BM_MapDocumentAsBefore(benchmark::State& state)
{
    for (auto _ : state) {
        Engine::ContainerInfo info;
        BenchMapping::MapDocument(g_posture, "id", info, false);
        benchmark::DoNotOptimize(info.rootfs.data());
    }
}
BENCHMARK(BM_MapDocumentAsBefore);

void BM_MapDocumentWithRecordMembers(benchmark::State& state)
{
    for (auto _ : state) {
        Engine::ContainerInfo info;
        BenchMapping::MapDocument(g_posture, "id", info, true);
        benchmark::DoNotOptimize(info.rootfs.data());
    }
}
BENCHMARK(BM_MapDocumentWithRecordMembers);

// The same comparison for the whole inspection from memory: the copies a
// client hands back, the mapping and the image step.
void BM_InspectFromMemoryAsBefore(benchmark::State& state)
{
    BenchMapping::MemoryClient client(g_posture, g_image);
    for (auto _ : state) {
        Engine::ContainerInfo info;
        BenchMapping::InspectFromMemory(client, "id", info, false);
        benchmark::DoNotOptimize(info.rootfs.data());
    }
}
BENCHMARK(BM_InspectFromMemoryAsBefore);

void BM_InspectFromMemoryWithRecordMembers(benchmark::State& state)
{
    BenchMapping::MemoryClient client(g_posture, g_image);
    for (auto _ : state) {
        Engine::ContainerInfo info;
        BenchMapping::InspectFromMemory(client, "id", info, true);
        benchmark::DoNotOptimize(info.rootfs.data());
    }
}
BENCHMARK(BM_InspectFromMemoryWithRecordMembers);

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
    BenchMapping::MemoryClient check(g_posture, g_image);
    if (!BenchMapping::MatchesInspection(check, g_posture, "id")) {
        std::fprintf(stderr, "the benchmarked mapping no longer matches GetContainerInfo\n");
        return 1;
    }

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
    const auto before = reporter.perIteration.find("BM_MapDocumentAsBefore");
    const auto with = reporter.perIteration.find("BM_MapDocumentWithRecordMembers");
    if (before != reporter.perIteration.end() && with != reporter.perIteration.end() && before->second > 0) {
        std::printf("mapping with labels, posture, state / without = %.3f (%.2f us vs %.2f us; target <= 1.15)\n",
                    with->second / before->second, with->second * 1e6, before->second * 1e6);
    }
    const auto wholeBefore = reporter.perIteration.find("BM_InspectFromMemoryAsBefore");
    const auto wholeWith = reporter.perIteration.find("BM_InspectFromMemoryWithRecordMembers");
    if (wholeBefore != reporter.perIteration.end() && wholeWith != reporter.perIteration.end() &&
        wholeBefore->second > 0) {
        std::printf("whole inspection from memory, with / without = %.3f (%.2f us vs %.2f us)\n",
                    wholeWith->second / wholeBefore->second, wholeWith->second * 1e6, wholeBefore->second * 1e6);
    }
    return 0;
}
