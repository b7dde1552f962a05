/*
 * Prints each Framework::DataMessage handed to the task as one JSON line through the shared writer
 * and notes its type in the debug log. Without a writer only the log note remains.
 */
#include "ReportTask.h"

#include <utility>

#include <Poco/Logger.h>

#include "AgentModule.h"
#include "JsonLines.h"
#include "LineWriter.h"
#include "framework/DataMessage.h"

namespace Agent {

namespace {
constexpr unsigned kQueueLimit = 4096;
}

ReportTask::ReportTask(std::shared_ptr<LineWriter> writer)
    : Framework::Task(kName, "agent_feature", Framework::TaskCondition::TASK_TYPE_SERVICE, kQueueLimit),
      writer_(std::move(writer))
{
}

int ReportTask::HandleMsg(Framework::Message* message)
{
    // The cast gives null for another message type and for a null message, so both are ignored.
    const auto* data = dynamic_cast<const Framework::DataMessage*>(message);
    if (data == nullptr) {
        return 0;
    }
    Poco::Logger& logger = Poco::Logger::get(AgentModule::kLoggerName);
    if (logger.debug()) {
        logger.debug("report of type " + JsonLines::SanitizeUtf8(data->type));
    }
    if (writer_) {
        writer_->Write(JsonLines::ReportLine(data->type, data->payload));
    }
    return 0;
}

}  // namespace Agent
