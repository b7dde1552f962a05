// A module library for container-agent's program tests, loaded from a folder
// of its own with --module-dir. What it does is set through the host's
// configuration (--config), which is how it tells what the host loaded:
//   agent_test_module.echo         logged at Init as "agent_test_module: agent_test_module.echo=<value>"
//   agent_test_module.block_stop   true: its task's UnInit logs "agent_test_module: stop blocks" and never returns

#include <chrono>
#include <thread>

#include <Poco/Logger.h>
#include <Poco/Util/Application.h>

#include "framework/Module.h"
#include "framework/Task.h"

namespace {

Poco::Logger& Log()
{
    return Poco::Logger::get("agent_test_module");
}

class BlockingTask : public Framework::Task {
public:
    explicit BlockingTask(bool blockStop)
        : Task("agent_test_task", "agent_test_feature", Framework::TaskCondition::TASK_TYPE_SERVICE, 1024),
          blockStop_(blockStop)
    {
    }

    int UnInit() override
    {
        if (blockStop_) {
            Log().warning("agent_test_module: stop blocks");
            for (;;) {
                std::this_thread::sleep_for(std::chrono::hours(1));
            }
        }
        return 0;
    }

private:
    const bool blockStop_;
};

class AgentTestModule : public Framework::Module {
public:
    AgentTestModule() : Module("agent_test_module") {}

    int Init() override
    {
        const Poco::Util::AbstractConfiguration& config = Poco::Util::Application::instance().config();
        if (config.has("agent_test_module.echo")) {
            Log().warning("agent_test_module: agent_test_module.echo=" + config.getString("agent_test_module.echo"));
        }
        RegisterTask(new BlockingTask(config.getBool("agent_test_module.block_stop", false)), false);
        return Module::Init();
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) Framework::Module* CreateModule()
{
    return new AgentTestModule();
}
