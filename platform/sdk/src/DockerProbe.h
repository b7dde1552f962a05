#pragma once

#include <string>

namespace SDK {

class StopSignal;

// The cheap request that tells a hung object from a hung engine, and what a
// timed-out request does to the process-wide fault state (the rule is
// stated in DockerClient.h).
namespace DockerProbe {

// True when the engine at socket answers GET /_ping (any status, whole
// answer) within DockerClient::kProbeDeadlineMs; false on a timeout, a
// refused connect, or a raised stop.
bool EngineAnswers(const std::string& socket, const StopSignal* stop = nullptr);

// After a request for object timed out: a connect that timed out means the
// engine is down; otherwise the probe decides between the object's back-off
// (the engine answers) and the engine down. With backOffObject false the
// object is never backed off (a stream, which backs off on its own).
void AfterTimeout(const std::string& socket, const std::string& object, bool connectTimedOut, bool backOffObject,
                  const StopSignal* stop = nullptr);

}  // namespace DockerProbe

}  // namespace SDK
