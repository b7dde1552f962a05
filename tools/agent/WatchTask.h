#pragma once

#include <memory>

#include "AbstructMessage.h"
#include "ContainerMessages.h"
#include "framework/Task.h"

namespace Agent {

class LineWriter;

// "agent_watch_task": subscribes to the container module's containers and
// container processes and, under --watch, prints each one it receives.
class WatchTask : public Framework::Task,
                  public Engine::AbstructMessage<Engine::ContainerMessage>::Receiver,
                  public Engine::AbstructMessage<Engine::ContainerProcMessage>::Receiver {
public:
    static constexpr const char* kName = "agent_watch_task";
    static constexpr const char* kCollectTask = "container_collect_task";

    explicit WatchTask(std::shared_ptr<LineWriter> writer);

    // Sends the one subscription (containers and processes) to the collection
    // task; without the container module nobody receives it and the task idles.
    int Init() override;

    int Receive(const Engine::ContainerMessage& message) override;
    int Receive(const Engine::ContainerProcMessage& message) override;

private:
    std::shared_ptr<LineWriter> writer_;
};

}  // namespace Agent
