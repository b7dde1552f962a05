#pragma once

#include "SharedApi.h"
#include "framework/Message.h"
#include "framework/Task.h"

namespace Engine {

// Typed dispatch: a task that wants messages of type T derives from
// AbstructMessage<T>::Receiver; the framework hands the receiving task to
// MessageHandle, which finds that base and calls Receive on it.
template <class T>
class ENGINE_SHARED_API AbstructMessage : public Framework::Message {
public:
    class ENGINE_SHARED_API Receiver {
    public:
        virtual int Receive(const T& message) = 0;
        virtual ~Receiver() = default;
    };

    ~AbstructMessage() override = default;

    int MessageHandle(void* receiver) override
    {
        if (receiver == nullptr) {
            return -1;
        }
        auto* task = static_cast<Framework::Task*>(receiver);
        auto* typed = dynamic_cast<Receiver*>(task);
        if (typed == nullptr) {
            return -1;
        }
        return typed->Receive(static_cast<const T&>(*this));
    }
};

}  // namespace Engine
