#pragma once

namespace Framework {

// Base of every message. A message is created on the heap by its sender and
// belongs to the framework once handed to a send operation; the framework
// destroys it after the last receiver has handled it (at once when nobody
// receives it).
class Message {
public:
    Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    virtual ~Message();

    // Called on the receiving task's thread with that task (a Framework::Task*)
    // as the untyped pointer. The default handles nothing and returns 0.
    virtual int MessageHandle(void* receiver);
};

}  // namespace Framework
