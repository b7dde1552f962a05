#pragma once

#include <memory>

#include "framework/Task.h"

namespace Agent {

class LineWriter;

// "data_comm_report_task": where modules send their reports as
// Framework::DataMessage. The agent would forward them to its back end; the
// host prints them under --watch.
class ReportTask : public Framework::Task {
public:
    static constexpr const char* kName = "data_comm_report_task";

    explicit ReportTask(std::shared_ptr<LineWriter> writer);

    int HandleMsg(Framework::Message* message) override;

private:
    std::shared_ptr<LineWriter> writer_;
};

}  // namespace Agent
