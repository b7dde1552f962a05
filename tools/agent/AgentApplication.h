#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <Poco/Message.h>

#include "framework/Engine.h"

namespace Agent {

// container-agent: loads the module libraries of a folder into the task
// framework, adds its own report sink and watcher, runs every task until
// SIGINT, SIGTERM or the end of --duration, and stops them all. With
// --queries it answers queries on standard input meanwhile; with --config the
// modules find the file's settings in the application's configuration.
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

    // Loads --config into the application's configuration; false (with the
    // reason on stderr) when the file cannot be read or parsed.
    bool LoadConfigFile();

    bool helpRequested_ = false;
    bool watch_ = false;
    bool queries_ = false;
    std::string configPath_;
    int logLevel_ = Poco::Message::PRIO_WARNING;
    double durationSeconds_ = -1;  // negative: run until a signal
    std::string moduleDir_;
};

}  // namespace Agent
