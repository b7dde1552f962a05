#pragma once

#include <string>
#include <utility>
#include <vector>

#include <Poco/Util/Subsystem.h>

namespace Framework {

class Task;

// A loadable unit of the agent: a named set of tasks. The module owns the
// tasks registered with it and deletes them when it is destroyed.
class Module : public Poco::Util::Subsystem {
public:
    explicit Module(const std::string& name);
    ~Module() override;

    const char* name() const override;
    // POCO's subsystem hooks do nothing: the engine alone drives a module,
    // through Init and UnInit, so a host that also adds the module to an
    // application as a subsystem does not register its tasks twice.
    void initialize(Poco::Util::Application& app) override;
    void uninitialize() override;

    // Base Init/UnInit: record the module's state; return 0.
    virtual int Init();
    virtual int UnInit();
    // A policy update pushed by the agent; the base ignores it and returns 0.
    virtual int RefreshPolicy(const std::string& policy);

    // Takes ownership of task and makes it addressable by name at once.
    // startNow: true starts the task's thread right away when an engine is
    // running; false leaves the start to the engine, after the module's Init.
    // Call it from the module's own thread (its Init), not from a task thread.
    // Returns 0, or -1 for a null task.
    int RegisterTask(Task* task, bool startNow);

    // True between a successful base Init and UnInit.
    bool IsInitialized() const { return initialized_; }

    struct Registration {
        Task* task;
        bool startNow;
    };
    const std::vector<Registration>& GetRegistrations() const { return registrations_; }

private:
    std::string name_;
    std::vector<Registration> registrations_;
    bool initialized_ = false;
};

}  // namespace Framework
