#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Util/Application.h>

namespace Framework {

class Module;
class Task;

// The agent's application: it loads modules, runs their tasks on threads of
// their own and stops them. One instance per process, reachable through
// Instance() while it exists.
class Engine : public Poco::Util::Application {
public:
    Engine();
    ~Engine() override;

    // The engine of this process, or null when none exists.
    static Engine* Instance();

    // The registered task of that name, or null.
    Task* FindTask(const std::string& name) const;

    // Loads a module library: dlopen, CreateModule, Init. False with a reason
    // in error when any step fails; nothing of the module stays loaded then.
    bool LoadModule(const std::string& libraryPath, std::string& error);
    // Takes ownership of a module built in this process and calls its Init.
    void AddModule(Module* module);

    // Starts a thread for every registered task that has none yet.
    void StartTasks();
    // Cancels every task, waits for the threads (each runs its UnInit on the
    // way out), then calls each module's UnInit and destroys the modules.
    void StopTasks();

private:
    struct LoadedModule;
    struct RunningTask;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<LoadedModule>> modules_;
    std::vector<std::unique_ptr<RunningTask>> running_;
};

}  // namespace Framework
