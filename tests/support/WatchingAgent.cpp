/*
 * Runs the container-agent program as a child process in watch mode and collects what it prints,
 * so that tests can wait for it. One thread parses standard output into lines_, with the arrival
 * times beside them in arrivals_; a second, when asked for, gathers standard error into log_. Both
 * append under mutex_ and signal cv_, on which the waiting methods re-check their conditions.
 * Queries go the other way, through the child's standard input, and their answers come back among
 * the ordinary lines. Stop ends the child first and then joins the readers.
 */
#include "WatchingAgent.h"

#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include <Poco/PipeStream.h>
#include <gtest/gtest.h>

#include "sdk/JsonUtils.h"

namespace TestSupport {

WatchingAgent::Options WatchingAgent::SharedEngine(Options options)
{
    // Assignment overrides a capacity the test set, while the emplace calls below keep a socket
    // the test named.
    options.settings["container_module.cache_capacity"] = "4096";
    // Docker alone unless the test names another engine: the containers that
    // other test programs run on Podman or containerd meanwhile are foreign
    // activity, and their processes would share the one process table.
    options.settings.emplace("container_module.podman_socket", "");
    options.settings.emplace("container_module.containerd_socket", "");
    return options;
}

WatchingAgent::Options WatchingAgent::SharedEngine(Queries queries)
{
    Options options;
    options.queries = queries;
    return SharedEngine(options);
}

WatchingAgent::WatchingAgent(const Poco::Process::Env& env, Queries queries)
    : WatchingAgent(env, Options{queries, "error", false, {}})
{
}

WatchingAgent::WatchingAgent(const Poco::Process::Env& env, const Options& options)
    : queries_(options.queries == Queries::On), captureLog_(options.captureLog)
{
    const std::string program = std::string(CM_BUILD_BIN_DIR) + "/container-agent";
    std::vector<std::string> args{"--watch", "--log-level", options.logLevel};
    if (queries_) {
        args.push_back("--queries");
    }
    std::map<std::string, std::string> settings = options.settings;
    // Only the environment handed to the agent counts here, not the test program's own.
    if (env.count("DOCKER_HOST") != 0) {
        // An agent pointed at a private or fake Docker engine watches that
        // engine alone: the host's other engines (a Podman service or a
        // containerd beside the suite, their restarts) stay out of what the
        // test judges.
        settings.emplace("container_module.podman_socket", "");
        settings.emplace("container_module.containerd_socket", "");
    }
    if (!settings.empty()) {
        std::string pattern = "/tmp/cm-agent-XXXXXX.properties";
        // mkstemps needs the length of the fixed ending, 11 for ".properties", to find the X
        // characters before it, and writes the chosen name back into pattern.
        const int fd = ::mkstemps(&pattern[0], static_cast<int>(std::string(".properties").size()));
        if (fd < 0) {
            ADD_FAILURE() << "no configuration file for the agent";
        } else {
            ::close(fd);
            configFile_ = pattern;
            // The stream closes at the end of this block, so the settings are on disk before the
            // agent is launched.
            std::ofstream config(configFile_);
            for (const auto& setting : settings) {
                config << setting.first << " = " << setting.second << "\n";
            }
            args.insert(args.end(), {"--config", configFile_});
        }
    }
    started_ = Clock::now();
    // A null pipe leaves that stream as the child inherits it from the test program.
    handle_ = std::make_unique<Poco::ProcessHandle>(
        Poco::Process::launch(program, args, queries_ ? &in_ : nullptr, &out_, captureLog_ ? &err_ : nullptr, env));
    if (queries_) {
        // An agent that has gone must fail a write, not end the test program.
        std::signal(SIGPIPE, SIG_IGN);
    }
    reader_ = std::thread([this] { Read(); });
    if (captureLog_) {
        logReader_ = std::thread([this] { ReadLog(); });
    }
}

WatchingAgent::~WatchingAgent()
{
    Stop();
    if (!configFile_.empty()) {
        ::unlink(configFile_.c_str());
    }
}

// The order matters: the readers' loops end only at the end of the pipes, which comes once the
// agent has exited, so joining them before the wait could block for ever. After the joins,
// everything the agent printed has been read. A second call finds nothing left to do and returns
// the stored exit code.
int WatchingAgent::Stop()
{
    if (queries_) {
        in_.close(Poco::Pipe::CLOSE_WRITE);
        queries_ = false;
    }
    if (handle_) {
        Poco::Process::requestTermination(handle_->id());
        exitCode_ = handle_->wait();
        handle_.reset();
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    if (logReader_.joinable()) {
        logReader_.join();
    }
    return exitCode_;
}

int WatchingAgent::Pid() const
{
    return handle_ ? handle_->id() : -1;
}

// Returns the index in lines_ of the first match at or after from, or -1 when the bound passes or
// the output ends without one. match runs with mutex_ held, so it must not call Lines() or another
// method that locks it.
int WatchingAgent::WaitFor(const std::function<bool(const Json::Value&)>& match, std::chrono::seconds bound, int from)
{
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    // Lines already looked at are not looked at again.
    std::size_t next = static_cast<std::size_t>(from);
    // The predicate runs again on every wake: with from 3 and five lines present it tests 3 and 4,
    // and the next wake resumes at 5.
    cv_.wait_for(lock, bound, [&] {
        for (; next < lines_.size(); ++next) {
            if (match(lines_[next])) {
                found = static_cast<int>(next);
                return true;
            }
        }
        return eof_;
    });
    return found;
}

bool WatchingAgent::WaitUntil(const std::function<bool(const std::vector<Json::Value>&)>& done,
                              std::chrono::seconds bound)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The end of the output also ends the wait, so done is asked once more to tell success from an
    // agent that has gone.
    return cv_.wait_for(lock, bound, [&] { return done(lines_) || eof_; }) && done(lines_);
}

std::vector<Json::Value> WatchingAgent::Lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

WatchingAgent::Clock::time_point WatchingAgent::ArrivedAt(int index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An index of -1 from a failed wait becomes a huge number here, and at() throws
    // std::out_of_range.
    return arrivals_.at(static_cast<std::size_t>(index));
}

void WatchingAgent::Ask(const std::string& line)
{
    ASSERT_TRUE(queries_) << "the agent runs without its query channel";
    const std::string text = line + "\n";
    ASSERT_EQ(in_.writeBytes(text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
}

Json::Value WatchingAgent::Ask(const Json::Value& query, std::chrono::seconds bound)
{
    // Counted before the query is sent, so earlier answers are passed over and a quick one is not
    // missed. The first "answer" event from here on is taken as the reply, so ask one query at a
    // time.
    const int from = static_cast<int>(Lines().size());
    std::string line;
    // One line, whatever the writer's layout (strings hold no raw line breaks).
    for (char c : SDK::JsonUtils::JsonToString(query)) {
        if (c != '\n') line += c;
    }
    Ask(line);
    const int index =
        WaitFor([](const Json::Value& answer) { return answer["event"].asString() == "answer"; }, bound, from);
    return index < 0 ? Json::Value() : Lines()[static_cast<std::size_t>(index)];
}

std::vector<std::string> WatchingAgent::LogLines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

int WatchingAgent::LogCount(const std::string& fragment) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return LogCountLocked(fragment);
}

// Counts lines holding fragment, not its occurrences. The caller must hold mutex_, which cannot be
// locked twice by one thread.
int WatchingAgent::LogCountLocked(const std::string& fragment) const
{
    int count = 0;
    for (const std::string& line : log_) {
        count += line.find(fragment) != std::string::npos ? 1 : 0;
    }
    return count;
}

bool WatchingAgent::WaitForLog(const std::string& fragment, int count, std::chrono::seconds bound)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return LogCountLocked(fragment) >= count || logEof_; }) &&
           LogCountLocked(fragment) >= count;
}

void WatchingAgent::ReadLog()
{
    Poco::PipeInputStream in(err_);
    for (std::string text; std::getline(in, text);) {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(std::move(text));
        // Waiters for lines and for log text share cv_, so all are woken and each checks its own
        // condition.
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    logEof_ = true;
    cv_.notify_all();
}

void WatchingAgent::Read()
{
    Poco::PipeInputStream in(out_);
    for (std::string text; std::getline(in, text);) {
        Json::Value line;
        if (!SDK::JsonUtils::ParseJson(text, line)) {
            ADD_FAILURE() << "not a JSON line: " << text.substr(0, 200);
            // A line that does not parse fails the test and is not stored, so indexes count parsed
            // lines only.
            continue;
        }
        // Taken before the lock, so that time spent waiting for mutex_ does not count as arrival
        // time.
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
        // Pushed under the same lock as the line, which keeps both vectors the same length and one
        // index valid for both.
        arrivals_.push_back(now);
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    eof_ = true;
    cv_.notify_all();
}

bool ConcernsContainers(const Json::Value& line, const std::set<std::string>& containerIds)
{
    const std::string event = line["event"].asString();
    // Any other event also reads "process" here, which is harmless: an absent member reads as
    // null, its text is empty, and the event test below rejects the line.
    const Json::Value& record = event == "container" ? line["container"] : line["process"];
    return (event == "container" || event == "process") && containerIds.count(record["containerId"].asString()) != 0;
}

}  // namespace TestSupport
