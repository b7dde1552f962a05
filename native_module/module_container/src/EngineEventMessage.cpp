/*
 * Takes over a reader's notice by move and passes it to the receiving task once that task's type
 * is confirmed.
 */
#include "EngineEventMessage.h"

#include <utility>

#include "ContainerTask.h"

namespace Engine {

EngineEventMessage::EngineEventMessage(EngineEventReader::Notice value) : notice(std::move(value))
{
}

int EngineEventMessage::MessageHandle(void* receiver)
{
    // The pointer must have been a Framework::Task pointer when it became void; only then can
    // dynamic_cast check the real type.
    auto* task = dynamic_cast<ContainerTask*>(static_cast<Framework::Task*>(receiver));
    if (task == nullptr) {
        return -1;
    }
    task->HandleEngineNotice(notice);
    return 0;
}

}  // namespace Engine
