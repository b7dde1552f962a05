/*
 * Makes the receiving collection task take its waiting inspection results; the receiver must point
 * to a Framework::Task.
 */
#include "InspectionDoneMessage.h"

#include "ContainerTask.h"

namespace Engine {

int InspectionDoneMessage::MessageHandle(void* receiver)
{
    auto* task = dynamic_cast<ContainerTask*>(static_cast<Framework::Task*>(receiver));
    if (task == nullptr) {
        return -1;
    }
    task->TakeInspections();
    return 0;
}

}  // namespace Engine
