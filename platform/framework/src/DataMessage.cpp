/*
 * Carries two strings to a task by passing itself to HandleMsg, whose result it returns; a null
 * receiver gives -1.
 */
#include "framework/DataMessage.h"

#include <utility>

#include "framework/Task.h"

namespace Framework {

DataMessage::DataMessage(std::string dataType, std::string data) : type(std::move(dataType)), payload(std::move(data))
{
}

int DataMessage::MessageHandle(void* receiver)
{
    if (receiver == nullptr) {
        return -1;
    }
    return static_cast<Task*>(receiver)->HandleMsg(this);
}

}  // namespace Framework
