/*
 * Asks the collection task for containers and processes with one message during Init, then writes
 * each one it receives as a JSON line through the shared writer. A message without its data, or a
 * task without a writer, prints nothing.
 */
#include "WatchTask.h"

#include <utility>

#include <Poco/Logger.h>

#include "AgentModule.h"
#include "JsonLines.h"
#include "LineWriter.h"

namespace Agent {

namespace {
constexpr unsigned kQueueLimit = 4096;
}

WatchTask::WatchTask(std::shared_ptr<LineWriter> writer)
    : Framework::Task(kName, "agent_feature", Framework::TaskCondition::TASK_TYPE_SERVICE, kQueueLimit),
      writer_(std::move(writer))
{
}

int WatchTask::Init()
{
    auto* subscribe = new Engine::ContainerRegisterMessage();
    subscribe->sender = this;
    subscribe->wantContainers = true;
    subscribe->wantProcesses = true;
    Poco::Logger& logger = Poco::Logger::get(AgentModule::kLoggerName);
    // A result of 0 is taken as no such task running. That is only logged: Init still goes on to
    // the base class and returns its result, so the task can start without a subscription.
    if (SendDirectMsg(kCollectTask, subscribe) == 0) {
        logger.information(std::string("no task \"") + kCollectTask + "\" is running; nothing to watch");
    } else if (logger.debug()) {
        logger.debug(std::string("subscribed to \"") + kCollectTask + "\"");
    }
    return Framework::Task::Init();
}

int WatchTask::Receive(const Engine::ContainerMessage& message)
{
    if (writer_ && message.containerInfo) {
        writer_->Write(JsonLines::ContainerLine(message.added, *message.containerInfo));
    }
    return 0;
}

int WatchTask::Receive(const Engine::ContainerProcMessage& message)
{
    if (writer_ && message.containerProc) {
        writer_->Write(JsonLines::ProcessLine(message.added, *message.containerProc));
    }
    return 0;
}

}  // namespace Agent
