// A tiny loadable module for the engine's tests. The build makes one library
// per PLUGIN_MODE_* definition, each failing (or not) at one step of loading.

#include <stdexcept>
#include <string>

#include "framework/DataMessage.h"
#include "framework/Module.h"
#include "framework/Task.h"

namespace {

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
