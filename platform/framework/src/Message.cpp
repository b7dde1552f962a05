/*
 * Gives messages a default handler that does nothing and returns 0.
 */
#include "framework/Message.h"

namespace Framework {

Message::~Message() = default;

int Message::MessageHandle(void* /*receiver*/)
{
    return 0;
}

}  // namespace Framework
