#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "ContainerMetaInfo.h"

namespace Agent {

// The answers of the query channel (container-agent --queries): one JSON
// query in, one JSON line out, in the style of the --watch lines:
//   {"event":"answer","query":"<kind>",<members of that kind>}
// or, for a line that is not a valid query,
//   {"event":"answer"[,"query":"<kind>"],"error":"<reason>"}
// with "query" present whenever the line named one. Each kind has a handler;
// the built-in ones ask the container module through its query interface,
// exactly as another module would.
class QueryAnswers {
public:
    // The members of one answer after "event" and "query", printed in the
    // order they were set. A handler either sets members or fails.
    class Answer {
    public:
        void Set(const std::string& name, Json::Value value);
        // Ends the answer with "error":reason; members set before are dropped.
        void Fail(const std::string& reason);

        bool Failed() const { return failed_; }
        const std::string& Error() const { return error_; }
        const std::vector<std::pair<std::string, Json::Value>>& Members() const { return members_; }

    private:
        std::vector<std::pair<std::string, Json::Value>> members_;
        std::string error_;
        bool failed_ = false;
    };

    // Handles a parsed query (an object whose "query" member names the kind).
    using Handler = std::function<void(const Json::Value& query, Answer& answer)>;

    // The task whose query interface the built-in kinds use.
    static constexpr const char* kCollectTask = "container_collect_task";
    // A longer line is refused without being parsed.
    static constexpr std::size_t kMaxLineBytes = 64 * 1024;
    // How long a query waits for the module to be ready (see AnswerLine).
    static constexpr int kReadyWaitMs = 5000;

    // With the built-in kinds "container", "process", "path", "docker",
    // "stats" (the container module's counters) and "runtimes" (the engines
    // the module watches: kind, socket, answers, version, API version).
    QueryAnswers();

    // Adds or replaces the handler of a kind (for kinds that need more than
    // the container module's query interface, such as module counters).
    void Add(const std::string& kind, Handler handler);

    // The answer line for one query line (without its line break). Never
    // throws for any input; a line that is not a valid query gets an answer
    // with "error". A "docker" query waits until the module has sent its
    // first report, and "container", "process" and "path" until collection
    // has taken its first list and scan (ContainerMetaInfo::WaitReady), at
    // most kReadyWaitMs in all; still not ready, the answer is given as it
    // stands, with "ready":false before its members.
    std::string AnswerLine(const std::string& line) const;
    // Makes every wait for readiness, now and later, give up at once (the
    // channel is stopping). Any thread.
    void CancelWaits() { cancelled_ = true; }

    // The collection task's query interface, found by name and cast as any
    // module would; null when the task is missing or does not answer queries.
    static Engine::ContainerMetaInfo* FindMetaInfo();

private:
    using Readiness = Engine::ContainerMetaInfo::Readiness;
    // handler, after the wait for what (see AnswerLine).
    Handler AfterReady(Readiness what, Handler handler) const;

    std::map<std::string, Handler> handlers_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace Agent
