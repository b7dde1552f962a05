/*
 * Keeps a module's tasks in the order they were registered and owns them from then on, since the
 * destructor deletes them. RegisterTask also enters each task in the message bus and may start it
 * through the engine.
 */
#include "framework/Module.h"

#include "framework/Engine.h"
#include "framework/MessageBus.h"
#include "framework/Task.h"

namespace Framework {

Module::Module(const std::string& name) : name_(name)
{
}

Module::~Module()
{
    // Unregister every task before deleting any, so that no task's handler
    // can still address a sibling that is already gone.
    MessageBus& bus = MessageBus::Instance();
    for (const Registration& registration : registrations_) {
        bus.UnregisterTask(registration.task);
    }
    // Tasks go in reverse order of registration: A, B, C are deleted as C, B, A.
    for (auto it = registrations_.rbegin(); it != registrations_.rend(); ++it) {
        delete it->task;
    }
}

const char* Module::name() const
{
    return name_.c_str();
}

void Module::initialize(Poco::Util::Application& /*app*/)
{
}

void Module::uninitialize()
{
}

int Module::Init()
{
    initialized_ = true;
    return 0;
}

int Module::UnInit()
{
    initialized_ = false;
    return 0;
}

int Module::RefreshPolicy(const std::string& /*policy*/)
{
    return 0;
}

int Module::RegisterTask(Task* task, bool startNow)
{
    if (task == nullptr) {
        return -1;
    }
    registrations_.push_back(Registration{task, startNow});
    MessageBus::Instance().RegisterTask(task);
    Engine* engine = Engine::Instance();
    // Without an engine instance the task is not started here; startNow stays recorded in its
    // registration.
    if (startNow && engine != nullptr) {
        engine->StartTask(task);
    }
    return 0;
}

}  // namespace Framework
