#pragma once

#include "EngineEventReader.h"
#include "framework/Message.h"

namespace Engine {

// Carries one notice of the engine event reader into the collection task's
// own queue, so that the task acts on it on its own thread. Known to this
// module only: it is queued straight to the task, never published.
class EngineEventMessage : public Framework::Message {
public:
    explicit EngineEventMessage(EngineEventReader::Notice notice);

    // Hands the notice to the collection task it was queued for; -1, and
    // nothing done, for any other receiver.
    int MessageHandle(void* receiver) override;

    EngineEventReader::Notice notice;
};

}  // namespace Engine
