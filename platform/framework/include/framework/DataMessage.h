#pragma once

#include <string>

#include "framework/Message.h"

namespace Framework {

// A message of two strings: what kind of data it is and the data itself.
// MessageHandle passes it to the receiving task's HandleMsg.
class DataMessage : public Message {
public:
    DataMessage(std::string type, std::string payload);

    int MessageHandle(void* receiver) override;

    const std::string type;
    const std::string payload;
};

}  // namespace Framework
