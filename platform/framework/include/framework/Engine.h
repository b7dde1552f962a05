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
    // in error when any step fails; the module is destroyed then and its
    // library unloaded, except that a message built by the library's code
    // that still waits in a queue (a task of the module may have sent it
    // before Init failed) keeps the library loaded until it has been handled.
    // The same holds for the libraries that StopTasks unloads.
    bool LoadModule(const std::string& libraryPath, std::string& error);
    // Takes ownership of a module built in this process and calls its Init.
    void AddModule(Module* module);

    // Starts a thread for every registered task that has none yet, module by
    // module in the order the modules came, tasks in registration order.
    void StartTasks();
    // Starts the thread of one task when the engine's tasks are running and
    // the task has none yet (Module::RegisterTask with startNow). True when a
    // thread was started.
    bool StartTask(Task* task);
    // Cancels every task, waits for the threads (each runs its UnInit on the
    // way out), then calls each module's UnInit and destroys the modules.
    // Not to be called from a task's own thread.
    void StopTasks();

    // True between StartTasks and StopTasks.
    bool IsRunning() const;

private:
    struct LoadedModule;
    struct RunningTask;

    bool StartTaskLocked(Task* task);
    void StopTasksOf(const Module& module);
    static void StopAndJoin(std::vector<std::unique_ptr<RunningTask>>& tasks);

    bool running_tasks_ = false;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<LoadedModule>> modules_;
    std::vector<std::unique_ptr<RunningTask>> running_;
};

}  // namespace Framework
