#include "DockerProbe.h"

#include <chrono>

#include <Poco/Exception.h>

#include "DockerExchange.h"
#include "DockerFaultState.h"
#include "sdk/DockerClient.h"
#include "sdk/StopSignal.h"

namespace SDK {

namespace DockerProbe {

namespace {

const char* const kPingPath = "/_ping";
// The engine answers "OK"; anything up to this size is an answer.
constexpr std::size_t kMaxPingBytes = 4096;

}  // namespace

bool EngineAnswers(const std::string& socket, const StopSignal* stop)
{
    try {
        DockerExchange exchange(
            socket, DockerExchange::Clock::now() + std::chrono::milliseconds(DockerClient::kProbeDeadlineMs), stop);
        exchange.Open(kPingPath);
        // The whole answer must come in time: an engine that sends headers
        // and then stalls does not answer.
        std::string body;
        std::string reason;
        exchange.ReadBody(body, kMaxPingBytes, reason);
        return true;
    } catch (...) {
        return false;
    }
}

void AfterTimeout(const std::string& socket, const std::string& object, bool connectTimedOut, bool backOffObject,
                  const StopSignal* stop)
{
    DockerFaultState& faults = DockerFaultState::Instance();
    if (connectTimedOut) {
        faults.EngineNotAnswering(socket,
                                  "connect timed out after " + std::to_string(DockerClient::kDeadlineMs) + " ms");
        return;
    }
    if (!EngineAnswers(socket, stop)) {
        if (stop != nullptr && stop->Stopped()) return;  // cut short: it tells nothing
        faults.EngineNotAnswering(socket, "GET " + std::string(kPingPath) + " got no answer within " +
                                              std::to_string(DockerClient::kProbeDeadlineMs) +
                                              " ms after a request timed out");
        return;
    }
    if (backOffObject) faults.ObjectTimedOut(socket, object);
}

}  // namespace DockerProbe

}  // namespace SDK
