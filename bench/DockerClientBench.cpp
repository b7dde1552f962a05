// Inspect of one real container, three ways in the same run:
//   DockerClient       - a client built per call, as the module does, with parsing;
//   RawSocket          - the same request written to a plain Unix socket, whole
//                        response read, nothing parsed (the floor of any client);
//   CurlUnixSocket     - curl --unix-socket per call; includes curl's process start.
//   JsonCppParse       - parsing (and freeing) the container's and the image's
//                        document alone, as fetched once: the part of a client's
//                        cost that building a Json::Value takes, whatever the transport.
// All three are timed in wall-clock time: the engine and curl work outside
// this process, so its CPU time would not show their cost.
// Needs the engine on /var/run/docker.sock and the image velmora-test/busybox:latest.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <json/reader.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sdk/DockerClient.h"

extern char** environ;

namespace {

const char* const kSocket = "/var/run/docker.sock";
const char* const kImage = "velmora-test/busybox:latest";

// Runs a program without a shell; stdout to captured (when given), stderr dropped.
int Spawn(const std::vector<std::string>& args, std::string* captured)
{
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buffer[16384];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (captured != nullptr) *captured = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t RawRequest(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSocket, sizeof(address.sun_path) - 1);
    std::size_t total = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[16384];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof(buffer))) > 0) total += static_cast<std::size_t>(n);
        }
    }
    close(fd);
    return total;
}

// The body of one answer, asked for with HTTP/1.0 so that it arrives unframed.
std::string FetchBody(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSocket, sizeof(address.sun_path) - 1);
    std::string response;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[16384];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof(buffer))) > 0) response.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    const auto split = response.find("\r\n\r\n");
    return split == std::string::npos ? std::string() : response.substr(split + 4);
}

void BM_JsonCppParse(benchmark::State& state, const std::string& body)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    state.SetLabel(std::to_string(body.size()) + " bytes");
    for (auto _ : state) {
        Json::Value document;
        std::string errors;
        if (!reader->parse(body.data(), body.data() + body.size(), &document, &errors)) {
            state.SkipWithError("document does not parse");
        }
        benchmark::DoNotOptimize(document);
    }
}

void BM_DockerClientInspect(benchmark::State& state, const std::string& id)
{
    for (auto _ : state) {
        SDK::DockerClient client(kSocket);
        Json::Value document;
        if (!client.InspectContainer(id, document)) state.SkipWithError("inspect failed");
        benchmark::DoNotOptimize(document);
    }
}

void BM_RawSocketInspect(benchmark::State& state, const std::string& id)
{
    const std::string path = "/containers/" + id + "/json";
    for (auto _ : state) {
        if (RawRequest(path) == 0) state.SkipWithError("raw request failed");
    }
}

void BM_CurlUnixSocketInspect(benchmark::State& state, const std::string& id)
{
    const std::vector<std::string> args = {
        "curl", "-s", "-o", "/dev/null", "--unix-socket", kSocket, "http://localhost/containers/" + id + "/json"};
    for (auto _ : state) {
        if (Spawn(args, nullptr) != 0) state.SkipWithError("curl failed");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    unsetenv("DOCKER_HOST");
    const std::string name = "cmtest-bench-dockerclient-" + std::to_string(getpid());
    std::string id;
    if (Spawn({"docker", "run", "-d", "--name", name, kImage, "sleep", "300"}, &id) != 0 || id.size() != 64) {
        std::fprintf(stderr, "DockerClientBench: cannot start a container from %s on %s\n", kImage, kSocket);
        return 1;
    }
    benchmark::RegisterBenchmark("DockerClient/InspectContainer", BM_DockerClientInspect, id)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("RawSocket/InspectContainer", BM_RawSocketInspect, id)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("CurlUnixSocket/InspectContainer", BM_CurlUnixSocketInspect, id)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("JsonCppParse/ContainerDocument", BM_JsonCppParse,
                                 FetchBody("/containers/" + id + "/json"))
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("JsonCppParse/ImageDocument", BM_JsonCppParse,
                                 FetchBody("/images/" + SDK::DockerClient::EncodePathSegment(kImage) + "/json"))
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Spawn({"docker", "rm", "-f", name}, nullptr);
    return 0;
}
