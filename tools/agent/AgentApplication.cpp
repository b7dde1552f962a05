/*
 * Turns the command line into a running agent: options are checked and stored in members while
 * they are parsed, and main acts on them only afterwards. From there the order matters:
 * configuration, logging, module loading, the agent's own module, task start and then the optional
 * query reader. The main thread next blocks until a signal or the end of the duration, and
 * teardown stops the reader before the tasks. Watch lines and query answers share one writer on
 * stdout, while logs and errors go to stderr, so stdout stays machine-readable except when help is
 * asked for.
 */
#include "AgentApplication.h"

#include <cmath>
#include <csignal>
#include <iostream>
#include <memory>

#include <unistd.h>

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>
#include <Poco/PatternFormatter.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>

#include "AgentModule.h"
#include "ConfigFile.h"
#include "LineWriter.h"
#include "ModuleDirectory.h"
#include "QueryChannel.h"
#include "SignalWaiter.h"

namespace Agent {

namespace {

// Matches the exact lower-case words, so "Warning" or "warn" throws. A Poco logger lets through
// messages at its level or more severe ones, so "warning" shows warnings and errors but not
// information.
int ParseLogLevel(const std::string& value)
{
    if (value == "error") {
        return Poco::Message::PRIO_ERROR;
    }
    if (value == "warning") {
        return Poco::Message::PRIO_WARNING;
    }
    if (value == "information") {
        return Poco::Message::PRIO_INFORMATION;
    }
    if (value == "debug") {
        return Poco::Message::PRIO_DEBUG;
    }
    throw Poco::InvalidArgumentException("--log-level must be error, warning, information or debug", value);
}

// Accepts 0 to 1e9 inclusive, fractions too: "2.5" gives 2.5, while "-1" throws. Negative input
// has to be refused because a negative durationSeconds_ means that no duration was given.
double ParseDuration(const std::string& value)
{
    double seconds = 0;
    // An upper bound keeps the later conversion to a clock duration finite.
    constexpr double kMaxSeconds = 1e9;
    // The finite check is needed besides the range checks: both comparisons are false for NaN, so
    // it would pass them.
    if (!Poco::NumberParser::tryParseFloat(value, seconds) || !std::isfinite(seconds) || seconds < 0 ||
        seconds > kMaxSeconds) {
        throw Poco::InvalidArgumentException("--duration must be a number of seconds >= 0", value);
    }
    return seconds;
}

}  // namespace

AgentApplication::AgentApplication()
{
    setUnixOptions(true);
}

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<std::string>& AgentApplication::LoggerNames()
{
    static const std::vector<std::string> names{"container_module", "framework", "sdk", "process_collect",
                                                AgentModule::kLoggerName};
    return names;
}

void AgentApplication::defineOptions(Poco::Util::OptionSet& options)
{
    Framework::Engine::defineOptions(options);
    // Options may repeat and the last one wins, so that wrappers such as
    // scripts/run.sh can add to a command line they did not write.
    options.addOption(Poco::Util::Option("help", "h", "print this help and exit").required(false).repeatable(false));
    options.addOption(Poco::Util::Option("watch", "w",
                                         "print every container, container process and report message as one "
                                         "JSON line on stdout")
                          .required(false)
                          .repeatable(true));
    options.addOption(Poco::Util::Option("log-level", "l",
                                         "error, warning, information or debug (default warning); logs go "
                                         "to stderr")
                          .required(false)
                          .repeatable(true)
                          .argument("LEVEL"));
    options.addOption(Poco::Util::Option("duration", "d", "stop and exit 0 after SECONDS")
                          .required(false)
                          .repeatable(true)
                          .argument("SECONDS"));
    options.addOption(Poco::Util::Option("queries", "q",
                                         "also read one JSON query per line on stdin and print each answer as "
                                         "one JSON line on stdout")
                          .required(false)
                          .repeatable(true));
    options.addOption(Poco::Util::Option("config", "c",
                                         "settings for the modules: a .properties, .ini or .xml file, loaded into the "
                                         "application's configuration")
                          .required(false)
                          .repeatable(true)
                          .argument("FILE"));
    options.addOption(Poco::Util::Option("module-dir", "m",
                                         "folder of the module libraries (default: ../module beside the "
                                         "program when it exists, else ../lib)")
                          .required(false)
                          .repeatable(true)
                          .argument("DIR"));
}

// Called once for each option in command-line order, so a repeated option overwrites the earlier
// value: "--duration 5 --duration 10" leaves 10. Levels, durations and folders are checked at
// every occurrence, so a bad value throws even if a good one follows it.
void AgentApplication::handleOption(const std::string& name, const std::string& value)
{
    Framework::Engine::handleOption(name, value);
    if (name == "help") {
        helpRequested_ = true;
        // What follows --help is not parsed, so a bad option after it cannot keep the usage text
        // from being printed. A bad value before it still throws first.
        stopOptionsProcessing();
    } else if (name == "watch") {
        watch_ = true;
    } else if (name == "queries") {
        queries_ = true;
    } else if (name == "config") {
        // Read in main, once the last --config is known.
        configPath_ = value;
    } else if (name == "log-level") {
        logLevel_ = ParseLogLevel(value);
    } else if (name == "duration") {
        durationSeconds_ = ParseDuration(value);
    } else if (name == "module-dir") {
        const Poco::File folder(value);
        // The empty test comes first so that the file system is not asked about an empty path. It
        // also keeps an empty moduleDir_ free to mean that the option was not given, which
        // LoadModules relies on.
        if (value.empty() || !folder.exists() || !folder.isDirectory()) {
            throw Poco::InvalidArgumentException("--module-dir is not a folder", value);
        }
        moduleDir_ = value;
    }
}

void AgentApplication::PrintUsage(std::ostream& out) const
{
    Poco::Util::HelpFormatter help(options());
    help.setUnixStyle(true);
    help.setWidth(100);
    help.setCommand("container-agent");
    // Written by hand, unlike the option list, which is generated from the defined options; a new
    // option has to be added here as well as in defineOptions.
    help.setUsage("[--watch] [--queries] [--config FILE] [--log-level LEVEL] [--duration SECONDS] [--module-dir DIR]");
    help.setHeader(
        "Runs the agent's modules in the task framework; with --watch, prints the containers, "
        "container processes and reports they deliver as JSON lines on stdout.");
    help.format(out);
}

void AgentApplication::SetUpLogging() const
{
    // The log must never wait for the watch stream: tied, every log line
    // would flush stdout first, and a watcher that reads stdout slowly (a
    // full pipe) would hold up whichever task logs. stderr is unbuffered,
    // so each log line still goes out whole and at once.
    std::cerr.tie(nullptr);
    // Each AutoPtr takes over the reference that new creates. The formatting channel keeps its own
    // references to the pattern and console, and the loggers keep theirs to the channel, so all
    // three outlive this function.
    Poco::AutoPtr<Poco::ConsoleChannel> console(new Poco::ConsoleChannel(std::cerr));
    // Times are in UTC, the formatter's default; %s is the logger's name and %p the priority.
    Poco::AutoPtr<Poco::PatternFormatter> pattern(new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S.%i %s [%p] %t"));
    Poco::AutoPtr<Poco::FormattingChannel> channel(new Poco::FormattingChannel(pattern, console));
    // Loggers that exist already get the channel and level here; loggers made
    // later inherit them from the root.
    Poco::Logger::root().setChannel(channel);
    Poco::Logger::root().setLevel(logLevel_);
    Poco::Logger::setChannel("", channel);
    Poco::Logger::setLevel("", logLevel_);
    for (const auto& name : LoggerNames()) {
        Poco::Logger& logger = Poco::Logger::get(name);
        logger.setChannel(channel);
        logger.setLevel(logLevel_);
    }
}

// Returns how many libraries were loaded. An empty folder or a library that fails is logged as an
// error and does not stop the agent; the remaining paths are still tried.
int AgentApplication::LoadModules()
{
    Poco::Logger& logger = Poco::Logger::get(AgentModule::kLoggerName);
    const std::string folder = moduleDir_.empty() ? ModuleDirectory::DefaultPath() : moduleDir_;
    const std::vector<std::string> paths = ModuleDirectory::List(folder);
    if (paths.empty()) {
        logger.error("no module libraries (lib*_module.so) in " + folder);
    }
    int loaded = 0;
    for (const auto& path : paths) {
        std::string error;
        if (LoadModule(path, error)) {
            ++loaded;
            // Skips building the message when the level would drop it, as the default warning
            // level does.
            if (logger.information()) {
                logger.information("loaded module " + path);
            }
        } else {
            logger.error("cannot load module " + path + ": " + error);
        }
    }
    return loaded;
}

bool AgentApplication::LoadConfigFile()
{
    if (configPath_.empty()) {
        return true;
    }
    try {
        // A file that cannot be taken throws with the reason.
        config().add(ConfigFile::Load(configPath_), Poco::Util::Application::PRIO_DEFAULT, false);
        return true;
    } catch (const Poco::Exception& error) {
        std::cerr << "container-agent: cannot load configuration file " << configPath_ << ": " << error.displayText()
                  << '\n';
    } catch (const std::exception& error) {
        std::cerr << "container-agent: cannot load configuration file " << configPath_ << ": " << error.what() << '\n';
    }
    return false;
}

int AgentApplication::main(const std::vector<std::string>& args)
{
    // Tested before the arguments, since whatever followed --help is left among them and would
    // otherwise be reported as unexpected.
    if (helpRequested_) {
        PrintUsage(std::cout);
        return EXIT_OK;
    }
    if (!args.empty()) {
        std::cerr << "container-agent: unexpected argument " << args.front() << '\n';
        PrintUsage(std::cerr);
        return EXIT_USAGE;
    }
    // Before any module is loaded: modules read their settings in Init.
    if (!LoadConfigFile()) {
        return EXIT_USAGE;
    }
    // A closed stdout (a reader that went away) must not end the agent.
    std::signal(SIGPIPE, SIG_IGN);
    SetUpLogging();
    Poco::Logger& logger = Poco::Logger::get(AgentModule::kLoggerName);

    const int loaded = LoadModules();
    // One writer for watch lines and answers, so that lines never interleave.
    std::shared_ptr<LineWriter> writer;
    if (watch_ || queries_) {
        writer = std::make_shared<LineWriter>(std::cout);
    }
    // With --queries alone the writer exists but the module gets null, so its tasks have no stream
    // for watch lines. The module is added before StartTasks because its Init registers tasks that
    // StartTasks is to start.
    AddModule(new AgentModule(watch_ ? writer : nullptr));
    StartTasks();
    std::unique_ptr<QueryChannel> queries;
    if (queries_) {
        queries = std::make_unique<QueryChannel>(STDIN_FILENO, writer);
        // If the reader cannot start, the channel is dropped and the agent runs on without
        // queries.
        if (!queries->Start()) {
            queries.reset();
        }
    }
    // Logged at information level, so it does not appear at the default warning level.
    logger.information("container-agent running with " + std::to_string(loaded) + " loaded modules");

    int signalNumber = 0;
    // Blocks the main thread while the tasks run. Without --duration the value passed is -1, so
    // only a signal ends the wait; either reason leads to the same shutdown and exit code. The
    // signal number is used only in the signal case.
    if (SignalWaiter::Wait(durationSeconds_, signalNumber) == SignalWaiter::Reason::Signal) {
        logger.information("stopping on signal " + std::to_string(signalNumber));
    } else {
        logger.information("stopping: the duration has elapsed");
    }
    SignalWaiter::ExitOnNextSignal();
    // The channel first: its reader calls into the collection task, which
    // StopTasks destroys.
    queries.reset();
    StopTasks();
    logger.information("container-agent stopped");
    return EXIT_OK;
}

}  // namespace Agent
