#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Pipe.h>
#include <Poco/Process.h>
#include <json/value.h>

namespace TestSupport {

// The built container-agent --watch as a child process. Its stdout is read on
// a thread of its own; every line must be JSON (a line that is not is a test
// failure) and is kept with the time it arrived.
class WatchingAgent {
public:
    using Clock = std::chrono::steady_clock;

    // Whether the agent also runs its query channel (--queries) on a stdin
    // pipe that Ask writes to; without it the agent inherits the test's
    // stdin.
    enum class Queries { Off, On };

    struct Options {
        Queries queries = Queries::Off;
        // The agent's --log-level; with captureLog its log (stderr) is kept
        // (LogLines), otherwise it goes to the test's stderr.
        std::string logLevel = "error";
        bool captureLog = false;
        // Settings the agent reads from a --config file (a .properties file
        // kept for the agent's life); none: no --config.
        std::map<std::string, std::string> settings;
    };

    // Options for an agent on the shared engine, which holds other
    // containers beside the test's (other suites, the host's own): the
    // cache is raised to its bound, so that none of them crowds out the
    // containers the test creates, and only Docker is watched unless the
    // options already name another engine's socket.
    static Options SharedEngine(Options options);
    static Options SharedEngine(Queries queries = Queries::Off);

    explicit WatchingAgent(const Poco::Process::Env& env = {}, Queries queries = Queries::Off);
    WatchingAgent(const Poco::Process::Env& env, const Options& options);
    ~WatchingAgent();
    WatchingAgent(const WatchingAgent&) = delete;
    WatchingAgent& operator=(const WatchingAgent&) = delete;

    // SIGTERM, then the exit status; later calls return the same status.
    int Stop();
    int Pid() const;
    Clock::time_point Started() const { return started_; }

    // The index of the first line from `from` on that matches, waiting up to
    // the bound; -1 when none arrived.
    int WaitFor(const std::function<bool(const Json::Value&)>& match, std::chrono::seconds bound, int from = 0);
    // Waits up to the bound until done holds for all lines so far.
    bool WaitUntil(const std::function<bool(const std::vector<Json::Value>&)>& done, std::chrono::seconds bound);

    std::vector<Json::Value> Lines() const;
    // Writes one line to the query channel (Queries::On only); its answer
    // arrives among the lines.
    void Ask(const std::string& line);
    // Sends query as one line and waits up to the bound for its answer (the
    // first "answer" line after the lines so far); a null value when none
    // came.
    Json::Value Ask(const Json::Value& query, std::chrono::seconds bound);
    Clock::time_point ArrivedAt(int index) const;

    // With Options::captureLog: the log lines so far, how many contain
    // fragment, and a wait of up to the bound until at least count do.
    std::vector<std::string> LogLines() const;
    int LogCount(const std::string& fragment) const;
    bool WaitForLog(const std::string& fragment, int count, std::chrono::seconds bound);

private:
    void Read();
    void ReadLog();
    // Under mutex_.
    int LogCountLocked(const std::string& fragment) const;

    std::string configFile_;
    Poco::Pipe in_;
    Poco::Pipe out_;
    bool queries_ = false;
    Poco::Pipe err_;
    bool captureLog_ = false;
    std::thread logReader_;
    std::vector<std::string> log_;  // guarded by mutex_
    bool logEof_ = false;           // guarded by mutex_
    std::unique_ptr<Poco::ProcessHandle> handle_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Json::Value> lines_;
    std::vector<Clock::time_point> arrivals_;
    bool eof_ = false;
    Clock::time_point started_;
    int exitCode_ = -1;
};

// True for a container or process line of one of the containers: the lines
// a test may judge, since any other container on the host may come and go
// around it.
bool ConcernsContainers(const Json::Value& line, const std::set<std::string>& containerIds);

}  // namespace TestSupport
