#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <Poco/Message.h>

#include "framework/Engine.h"

namespace Agent {

// container-agent: loads the module libraries of a folder into the task
// framework, adds its own report sink and watcher, runs every task until
// SIGINT, SIGTERM or the end of --duration, and stops them all.
class AgentApplication : public Framework::Engine {
public:
    AgentApplication();

    // Usage and option list (valid once init() has defined the options).
    void PrintUsage(std::ostream& out) const;

    // Loggers created at start, all with the --log-level level, writing to stderr.
    static const std::vector<std::string>& LoggerNames();

protected:
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;
    int main(const std::vector<std::string>& args) override;

private:
    void SetUpLogging() const;
    int LoadModules();

    bool helpRequested_ = false;
    bool watch_ = false;
    int logLevel_ = Poco::Message::PRIO_WARNING;
    double durationSeconds_ = -1;  // negative: run until a signal
    std::string moduleDir_;
};

}  // namespace Agent
