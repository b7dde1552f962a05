/*
 * Keeps the last known state of one engine and logs when it starts or stops answering. Probe,
 * Check and NoteAnswers each prepare a State and pass it to Keep, the one place that writes it.
 * The mutex is held just to compare and copy, so questions to the engine and log lines run outside
 * it.
 */
#include "ContainerRuntime.h"

#include <utility>

#include "ModuleLog.h"

namespace Engine {

ContainerRuntime::ContainerRuntime(Kind kind, std::string socket) : kind_(kind), socket_(std::move(socket))
{
}

ContainerRuntime::~ContainerRuntime() = default;

bool ContainerRuntime::Probe()
{
    return Keep(AskState());
}

bool ContainerRuntime::Check()
{
    const bool answers = Answers();
    if (answers && !Status().answers) {
        State probed = AskState();
        // The test answered: a version that could not be read leaves only
        // the version empty.
        probed.answers = true;
        Keep(std::move(probed));
    } else {
        NoteAnswers(answers);
    }
    return answers;
}

void ContainerRuntime::NoteAnswers(bool answers)
{
    // Starting from the kept state carries the version fields through a change of answers.
    State probed = Status();
    if (probed.answers == answers) {
        return;
    }
    probed.answers = answers;
    Keep(std::move(probed));
}

bool ContainerRuntime::Keep(State probed)
{
    bool cameUp = false;
    bool wentDown = false;
    {
        // Comparing and replacing under one lock lets just one of two threads reporting the same
        // change log it.
        std::lock_guard<std::mutex> lock(mutex_);
        cameUp = probed.answers && !state_.answers;
        wentDown = !probed.answers && state_.answers;
        probed.everAnswered = state_.everAnswered || probed.answers;
        // Copied, not moved, because the log lines below still read probed.
        state_ = probed;
    }
    if (cameUp) {
        CONTAINER_LOG_INFO("%s engine answers on %s (version %s, API %s)", std::string(Name()), socket_, probed.version,
                           probed.apiVersion);
        // A Docker socket served by Podman gives true != false and warns; a Podman socket served
        // by Podman gives true != true and stays quiet.
        if (probed.podmanService != (kind_ == Kind::Podman)) {
            CONTAINER_LOG_WARNING(
                "the %s socket %s is served by %s", std::string(Name()), socket_,
                std::string(probed.podmanService ? "a Podman service" : "an engine that is not Podman"));
        }
    } else if (wentDown) {
        CONTAINER_LOG_INFO("%s engine on %s stopped answering", std::string(Name()), socket_);
    }
    return cameUp;
}

ContainerRuntime::State ContainerRuntime::Status() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

Json::Value ContainerRuntime::Describe() const
{
    const State state = Status();
    Json::Value out(Json::objectValue);
    out["kind"] = Name();
    out["socket"] = socket_;
    out["answers"] = state.answers;
    out["version"] = state.version;
    out["apiVersion"] = state.apiVersion;
    return out;
}

const char* ContainerRuntime::KindName(Kind kind)
{
    switch (kind) {
    case Kind::Docker:
        return "docker";
    case Kind::Podman:
        return "podman";
    case Kind::Containerd:
        return "containerd";
    }
    return "";
}

}  // namespace Engine
