#pragma once

#include <memory>

#include "framework/Module.h"

namespace Agent {

class LineWriter;

// The host's own module "agent_module": the report sink
// "data_comm_report_task" and the watcher "agent_watch_task".
class AgentModule : public Framework::Module {
public:
    static constexpr const char* kName = "agent_module";
    // The logger of the host program itself.
    static constexpr const char* kLoggerName = "container_agent";

    // writer: where --watch prints its lines; null prints nothing (the
    // watcher still subscribes, so collection runs as it would in the agent).
    explicit AgentModule(std::shared_ptr<LineWriter> writer);

    int Init() override;

private:
    std::shared_ptr<LineWriter> writer_;
};

}  // namespace Agent
