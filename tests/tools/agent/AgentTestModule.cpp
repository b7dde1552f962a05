// A module library for container-agent's program tests, loaded from a folder
// of its own with --module-dir. What it does is set through the host's
// configuration (--config), which is how it tells what the host loaded:
//   agent_test_module.echo         logged at Init as "agent_test_module: agent_test_module.echo=<value>"
//   agent_test_module.block_stop   true: its task's UnInit logs "agent_test_module: stop blocks" and never returns
//   agent_test_module.flood_stdout true: a thread of its own writes lines to stdout without end, so that
//                                  it blocks inside a write once nobody reads the pipe
//   agent_test_module.tick_ms      > 0: each pass of its task waits that long and logs "agent_test_module: tick <n>"

#include <chrono>
#include <iostream>
#include <string>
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
    BlockingTask(bool blockStop, int tickMs)
        : Task("agent_test_task", "agent_test_feature", Framework::TaskCondition::TASK_TYPE_SERVICE, 1024),
          blockStop_(blockStop),
          tickMs_(tickMs)
    {
    }

    int Run() override
    {
        if (tickMs_ <= 0) {
            return Task::Run();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(tickMs_));
        Log().information("agent_test_module: tick " + std::to_string(++ticks_));
        return 0;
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
    const int tickMs_;
    int ticks_ = 0;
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
        if (config.getBool("agent_test_module.flood_stdout", false)) {
            // Ends with the process; once the pipe is full it sits in a
            // write that holds stdout's lock, as a watcher's writer would.
            std::thread([] {
                const std::string line(4095, 'x');
                for (;;) {
                    std::cout << line << '\n';
                    std::cout.flush();
                }
            }).detach();
        }
        RegisterTask(new BlockingTask(config.getBool("agent_test_module.block_stop", false),
                                      config.getInt("agent_test_module.tick_ms", 0)),
                     false);
        return Module::Init();
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) Framework::Module* CreateModule()
{
    return new AgentTestModule();
}
