// The Docker client's handling of arbitrary response bytes: a server thread on
// a private Unix socket answers every connection with the fuzzed bytes and
// closes it. Each input is read twice: as the answer to an inspection and as
// an event stream (chunk decoding, the cutting of events out of the stream).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "FuzzInput.h"
#include "sdk/DockerClient.h"
#include "sdk/StopSignal.h"

namespace {

class ResponseServer {
public:
    ResponseServer()
    {
        path_ = "/tmp/cm-fuzz-" + std::to_string(getpid()) + ".sock";
        unlink(path_.c_str());
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listener_, 16) != 0) {
            std::abort();
        }
        thread_ = std::thread([this] { Serve(); });
    }

    const std::string& Path() const { return path_; }

    void SetResponse(std::string response)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        response_ = std::move(response);
    }

private:
    void Serve()
    {
        for (;;) {
            int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) {
                continue;
            }
            char request[4096];
            // The request fits in one read; its content does not matter here.
            (void)!read(connection, request, sizeof(request));
            std::string response;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                response = response_;
            }
            size_t sent = 0;
            while (sent < response.size()) {
                ssize_t n = send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<size_t>(n);
            }
            close(connection);
        }
    }

    std::string path_;
    int listener_ = -1;
    std::mutex mutex_;
    std::string response_;
    std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ResponseServer* server = new ResponseServer();
    static SDK::StopSignal* neverStopped = new SDK::StopSignal();
    server->SetResponse(FuzzInput::Text(data, size));
    SDK::DockerClient client(server->Path());
    Json::Value document;
    client.InspectContainer("fuzzed", document);
    client.StreamContainerEvents(
        "", [](const Json::Value& event) { return event.isObject(); }, *neverStopped);
    return 0;
}
