#pragma once

#include "framework/Message.h"

namespace Engine {

// Wakes the collection task when an engine's inspection worker has a result
// in its inbox; the task then takes every result there is, on its own
// thread. Carries nothing: a wake-up that is lost (the task was cancelled)
// loses no result, since every pass of the task takes them too. Known to
// this module only: it is queued straight to the task, never published.
class InspectionDoneMessage : public Framework::Message {
public:
    // Takes the results for the collection task it was queued for; -1, and
    // nothing done, for any other receiver.
    int MessageHandle(void* receiver) override;
};

}  // namespace Engine
