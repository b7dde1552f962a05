// A tiny loadable module for the engine's tests. The build makes one library
// per PLUGIN_MODE_* definition, each failing (or not) at one step of loading.

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "framework/DataMessage.h"
#include "framework/Module.h"
#include "framework/Task.h"

namespace {

// A message whose handler and destructor are code of this library: handling
// it after the library has been unloaded would jump into unmapped memory.
class FarewellMessage : public Framework::DataMessage {
public:
    explicit FarewellMessage(std::string text) : DataMessage("farewell", std::move(text)) {}
    ~FarewellMessage() override { text_.clear(); }
    int MessageHandle(void* receiver) override
    {
        text_ = payload;
        return DataMessage::MessageHandle(receiver);
    }

private:
    std::string text_;
};

// Sends one FarewellMessage to the test's probe task from its own thread.
class SenderTask : public Framework::Task {
public:
    explicit SenderTask(std::atomic<bool>& sent)
        : Task("plugin_sender_task", "plugin_feature", Framework::TaskCondition::TASK_TYPE_WORKER, 1024), sent_(sent)
    {
    }

    int Init() override
    {
        SendDirectMsg("plugin_probe", new FarewellMessage("sent before Init failed"));
        sent_ = true;
        return 0;
    }

private:
    std::atomic<bool>& sent_;
};

// Answers every data message with a "pong" carrying the same payload to the
// test's probe task.
class PluginTask : public Framework::Task {
public:
    PluginTask() : Task("plugin_task", "plugin_feature", Framework::TaskCondition::TASK_TYPE_WORKER, 1024) {}

    int HandleMsg(Framework::Message* message) override
    {
        auto* data = dynamic_cast<Framework::DataMessage*>(message);
        if (data != nullptr) {
            SendDirectMsg("plugin_probe", new Framework::DataMessage("pong", data->payload));
        }
        return 0;
    }
};

class PluginModule : public Framework::Module {
public:
    PluginModule() : Module("plugin_module") {}

    int Init() override
    {
        Module::Init();
#if defined(PLUGIN_MODE_init_fails)
        RegisterTask(new PluginTask(), true);
        return -1;
#elif defined(PLUGIN_MODE_init_fails_after_send)
        // The task runs at once (the engine is running) and sends; Init fails
        // only after the message is queued at the probe.
        static std::atomic<bool> sent{false};
        RegisterTask(new SenderTask(sent), true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!sent && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return -1;
#else
        RegisterTask(new PluginTask(), false);
        return 0;
#endif
    }
};

}  // namespace

#if !defined(PLUGIN_MODE_no_factory)
extern "C" __attribute__((visibility("default"))) Framework::Module* CreateModule()
{
#if defined(PLUGIN_MODE_create_throws)
    throw std::runtime_error("plugin refuses to be created");
#elif defined(PLUGIN_MODE_create_null)
    return nullptr;
#else
    return new PluginModule();
#endif
}
#endif
