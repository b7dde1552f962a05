/*
 * Loads modules, gives each registered task one thread, and takes everything down again in a fixed
 * order. A library is listed with the message bus before its CreateModule and Init run, and its
 * module is recorded once Init has returned 0. Stopping cancels and joins the threads first,
 * because modules own the tasks those threads use, then uninitialises and destroys the modules.
 * mutex_ guards both lists and the running flag, but is not held during Init, UnInit, module
 * destruction or joins, so module code can call back into the engine there.
 */
#include "framework/Engine.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>

#include "FrameworkLog.h"
#include "LoadedLibrary.h"
#include "framework/MessageBus.h"
#include "framework/Module.h"
#include "framework/Task.h"

namespace Framework {

namespace {

std::atomic<Engine*> g_instance{nullptr};

using CreateModuleFunction = Module* (*)();

// Names the calling thread after its task, so that operators' tools (top -H,
// /proc/<pid>/task/*/comm) tell the task threads apart. The kernel keeps 15
// characters; the common "_task" ending is dropped to make room.
void NameThread(const std::string& taskName)
{
    constexpr std::size_t kThreadNameChars = 15;
    const std::string suffix = "_task";
    std::string name = taskName;
    // "scan_task" becomes "scan"; a task called just "_task" keeps its name, because the size must
    // exceed the suffix.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.erase(name.size() - suffix.size());
    }
    // pthread_setname_np rejects a longer name outright instead of shortening it, and the thread
    // would then keep its inherited name.
    name.resize(std::min(name.size(), kThreadNameChars));
    pthread_setname_np(pthread_self(), name.c_str());
}

// The caller receives the reason and reports it; the framework's own line is
// for tracing only, so that one failure does not show up as two errors.
void LogLoadFailure(const std::string& reason)
{
    FrameworkLog::Get().debug("module not loaded: " + reason);
}

// Deletes a module, then lets go of the engine's share of its library: the
// module's destructor is code of that library. A message built by the
// library that still waits in some queue keeps it loaded until that message
// is destroyed; otherwise it is unloaded here.
void DestroyModule(Module* module, std::shared_ptr<LoadedLibrary> library)
{
    try {
        // module is null when loading failed before one was created; the delete then does nothing
        // and only the library is let go.
        delete module;
    } catch (...) {
        FrameworkLog::Get().error("a module's destructor threw");
    }
    if (library) {
        MessageBus::Instance().RemoveLibrary(library.get());
        library.reset();
    }
}

}  // namespace

struct Engine::LoadedModule {
    Module* module = nullptr;
    // Null for a module that came through AddModule.
    std::shared_ptr<LoadedLibrary> library;
};

struct Engine::RunningTask {
    // Not owned: the module deletes its tasks, so the thread has to be joined before the module is
    // destroyed.
    Task* task = nullptr;
    std::thread thread;
};

Engine::Engine()
{
    g_instance.store(this);
}

Engine::~Engine()
{
    bool busy = false;
    {
        // The lock covers only this look at the lists, since StopTasks takes the same
        // non-recursive mutex itself.
        std::lock_guard<std::mutex> lock(mutex_);
        busy = !modules_.empty() || !running_.empty();
    }
    if (busy) {
        StopTasks();
    }
    Engine* self = this;
    // Clears the pointer only if it still names this engine; one constructed later has replaced it
    // and stays reachable.
    g_instance.compare_exchange_strong(self, nullptr);
}

Engine* Engine::Instance()
{
    return g_instance.load();
}

Task* Engine::FindTask(const std::string& name) const
{
    return MessageBus::Instance().FindTask(name);
}

bool Engine::LoadModule(const std::string& libraryPath, std::string& error)
{
    std::shared_ptr<LoadedLibrary> library = LoadedLibrary::Open(libraryPath, error);
    if (!library) {
        LogLoadFailure(error);
        return false;
    }
    // Listed before any of its code runs, so that every message it builds
    // from here on, even one sent by a task of a module whose Init then
    // fails, keeps the library mapped while it waits.
    MessageBus::Instance().AddLibrary(library);
    std::string symbolError;
    void* symbol = library->Symbol("CreateModule", symbolError);
    if (symbol == nullptr) {
        error = libraryPath + " has no CreateModule: " + symbolError;
        LogLoadFailure(error);
        DestroyModule(nullptr, std::move(library));
        return false;
    }
    CreateModuleFunction create = nullptr;
    static_assert(sizeof(create) == sizeof(symbol), "function and object pointers differ in size");
    // Copying the bytes avoids a cast from object pointer to function pointer, which C++ supports
    // only conditionally.
    std::memcpy(&create, &symbol, sizeof(create));

    Module* module = nullptr;
    try {
        module = create();
    } catch (const std::exception& e) {
        error = libraryPath + ": CreateModule threw: " + e.what();
    } catch (...) {
        error = libraryPath + ": CreateModule threw an unknown exception";
    }
    if (module == nullptr) {
        if (error.empty()) {
            error = libraryPath + ": CreateModule returned no module";
        }
        LogLoadFailure(error);
        DestroyModule(nullptr, std::move(library));
        return false;
    }

    // Starts as a failure, so an Init that throws takes the same clean-up path as one that returns
    // non-zero.
    int result = -1;
    try {
        result = module->Init();
        if (result != 0) {
            error = libraryPath + ": module Init returned " + std::to_string(result);
        }
    } catch (const std::exception& e) {
        error = libraryPath + ": module Init threw: " + e.what();
    } catch (...) {
        error = libraryPath + ": module Init threw an unknown exception";
    }
    if (result != 0) {
        LogLoadFailure(error);
        // Init may already have started tasks through startNow. Their threads must end before the
        // module deletes the tasks, and the module is not in modules_ yet, so only its own tasks
        // are stopped here.
        StopTasksOf(*module);
        DestroyModule(module, std::move(library));
        return false;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    auto loaded = std::make_unique<LoadedModule>();
    loaded->module = module;
    loaded->library = std::move(library);
    modules_.push_back(std::move(loaded));
    FrameworkLog::Get().debug("loaded module " + std::string(module->name()) + " from " + libraryPath);
    return true;
}

void Engine::AddModule(Module* module)
{
    if (module == nullptr) {
        return;
    }
    try {
        const int result = module->Init();
        if (result != 0) {
            FrameworkLog::Get().warning("module " + std::string(module->name()) + ": Init returned " +
                                        std::to_string(result));
        }
    } catch (const std::exception& e) {
        FrameworkLog::Get().error("module " + std::string(module->name()) + ": Init threw: " + e.what());
    } catch (...) {
        FrameworkLog::Get().error("module " + std::string(module->name()) + ": Init threw an unknown exception");
    }
    // Unlike LoadModule, a failed Init is only logged: the module is recorded all the same,
    // StartTasks will start the tasks it registered, and StopTasks will destroy it.
    std::lock_guard<std::mutex> lock(mutex_);
    auto loaded = std::make_unique<LoadedModule>();
    loaded->module = module;
    modules_.push_back(std::move(loaded));
}

void Engine::StartTasks()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the same lock as the loop, so a StartTask from another thread waits until the loop
    // is done and then finds its task already listed.
    running_tasks_ = true;
    for (const auto& loaded : modules_) {
        for (const Module::Registration& registration : loaded->module->GetRegistrations()) {
            StartTaskLocked(registration.task);
        }
    }
}

bool Engine::StartTask(Task* task)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_tasks_) {
        return false;
    }
    return StartTaskLocked(task);
}

bool Engine::StartTaskLocked(Task* task)
{
    if (task == nullptr) {
        return false;
    }
    // An entry stays in running_ after its thread has finished, so a task whose run has returned
    // is not started again until its entry has been removed by a stop.
    const bool started = std::any_of(running_.begin(), running_.end(),
                                     [task](const std::unique_ptr<RunningTask>& r) { return r->task == task; });
    if (started) {
        return false;
    }
    auto running = std::make_unique<RunningTask>();
    running->task = task;
    running->thread = std::thread([task] {
        NameThread(task->GetName());
        task->run();
    });
    // Listed only once the thread exists; if creating the thread throws, no entry without a thread
    // is left behind.
    running_.push_back(std::move(running));
    return true;
}

void Engine::StopTasks()
{
    std::vector<std::unique_ptr<RunningTask>> running;
    std::vector<std::unique_ptr<LoadedModule>> modules;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_tasks_ = false;
        // Both lists are taken in one step and worked on without the lock. A task that calls
        // IsRunning or StartTask while winding down would otherwise block on mutex_ while this
        // thread waits to join it. A second call finds empty lists and does nothing.
        running.swap(running_);
        modules.swap(modules_);
    }
    StopAndJoin(running);
    // Modules A, B, C are uninitialised as C, B, A, so a later module goes before those it may
    // build on.
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
        try {
            (*it)->module->UnInit();
        } catch (const std::exception& e) {
            FrameworkLog::Get().error("module " + std::string((*it)->module->name()) + ": UnInit threw: " + e.what());
        } catch (...) {
            FrameworkLog::Get().error("module " + std::string((*it)->module->name()) +
                                      ": UnInit threw an unknown exception");
        }
    }
    // A separate pass, so that no module is destroyed until every UnInit has run.
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
        DestroyModule((*it)->module, std::move((*it)->library));
    }
}

bool Engine::IsRunning() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return running_tasks_;
}

void Engine::StopTasksOf(const Module& module)
{
    std::vector<std::unique_ptr<RunningTask>> stopping;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto& registrations = module.GetRegistrations();
        auto ofModule = [&registrations](const std::unique_ptr<RunningTask>& r) {
            return std::any_of(registrations.begin(), registrations.end(),
                               [&r](const Module::Registration& reg) { return reg.task == r->task; });
        };
        // With a1, b1, a2 running and module b stopping, the list becomes a1, a2, b1 and split
        // points at b1; the others keep their start order.
        auto split = std::stable_partition(running_.begin(), running_.end(),
                                           [&ofModule](const std::unique_ptr<RunningTask>& r) { return !ofModule(r); });
        std::move(split, running_.end(), std::back_inserter(stopping));
        // The moved-from entries are null pointers, which the search in StartTaskLocked would
        // dereference if they stayed.
        running_.erase(split, running_.end());
    }
    StopAndJoin(stopping);
}

void Engine::StopAndJoin(std::vector<std::unique_ptr<RunningTask>>& tasks)
{
    // Cancel all first so that every task winds down at the same time.
    for (const auto& running : tasks) {
        running->task->cancel();
    }
    for (const auto& running : tasks) {
        if (running->thread.joinable()) {
            running->thread.join();
        }
    }
}

}  // namespace Framework
