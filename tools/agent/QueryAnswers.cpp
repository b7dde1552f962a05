/*
 * Turns one query line into one answer line: AnswerLine checks and parses the line, finds the
 * handler of its kind and runs it, and Render prints what the handler left in the Answer. The
 * built-in handlers ask the collection task, some of them after a wait added by AfterReady. A
 * helper that returns false or null has already failed the answer, so its caller only has to
 * return. The handler map has no lock, so calls of Add must be over before another thread calls
 * AnswerLine.
 */
#include "QueryAnswers.h"

#include <exception>
#include <memory>
#include <utility>

#include <Poco/Exception.h>
#include <json/reader.h>

#include "ContainerMetaInfo.h"
#include "JsonLines.h"
#include "framework/Engine.h"
#include "framework/Task.h"
#include "sdk/JsonUtils.h"

namespace Agent {

namespace {

Json::Value Text(const std::string& text)
{
    return Json::Value(JsonLines::SanitizeUtf8(text));
}

// The string member name of query, or a failed answer.
bool StringMember(const Json::Value& query, const char* name, std::string& value, QueryAnswers::Answer& answer)
{
    // On a const object a missing member reads as null, so absent and wrongly typed members take
    // the same branch. query must be an object, which AnswerLine has checked.
    const Json::Value& member = query[name];
    if (!member.isString()) {
        answer.Fail(std::string("member \"") + name + "\" missing or not a string");
        return false;
    }
    value = member.asString();
    return true;
}

// A number outside the range of int, such as 4294967296, fails isInt and is refused, so asInt
// cannot throw.
bool IntMember(const Json::Value& query, const char* name, int& value, QueryAnswers::Answer& answer)
{
    const Json::Value& member = query[name];
    // isInt also admits 12.0, which is the number 12 all the same.
    if (!member.isInt()) {
        answer.Fail(std::string("member \"") + name + "\" missing or not an integer");
        return false;
    }
    value = member.asInt();
    return true;
}

// The container module's query interface, or a failed answer.
Engine::ContainerMetaInfo* MetaInfo(QueryAnswers::Answer& answer)
{
    Engine::ContainerMetaInfo* meta = QueryAnswers::FindMetaInfo();
    if (meta == nullptr) {
        answer.Fail(std::string("no task \"") + QueryAnswers::kCollectTask + "\" answers queries");
    }
    return meta;
}

// The argument is checked before the task is looked up, so a malformed query is named as such even
// when the task is missing. An unknown container is not an error: the answer is "found":false with
// no "container" member.
void ContainerQuery(const Json::Value& query, QueryAnswers::Answer& answer)
{
    std::string containerId;
    if (!StringMember(query, "containerId", containerId, answer)) {
        return;
    }
    Engine::ContainerMetaInfo* meta = MetaInfo(answer);
    if (meta == nullptr) {
        return;
    }
    std::shared_ptr<Engine::ContainerInfo> info;
    // The pointer is tested too, since it is dereferenced below.
    const bool found = meta->GetContainer(containerId, info) && info;
    answer.Set("found", found);
    if (found) {
        answer.Set("container", JsonLines::ContainerToJson(*info));
    }
}

void ProcessQuery(const Json::Value& query, QueryAnswers::Answer& answer)
{
    int pid = 0;
    if (!IntMember(query, "pid", pid, answer)) {
        return;
    }
    Engine::ContainerMetaInfo* meta = MetaInfo(answer);
    if (meta == nullptr) {
        return;
    }
    std::shared_ptr<Engine::ContainerProcInfo> proc;
    const bool found = meta->GetContainerProc(pid, proc) && proc;
    answer.Set("found", found);
    if (found) {
        answer.Set("process", JsonLines::ProcessToJson(*proc));
    }
}

void PathQuery(const Json::Value& query, QueryAnswers::Answer& answer)
{
    std::string containerId;
    std::string path;
    // The || stops at the first bad member; otherwise a second Fail would replace the first
    // reason.
    if (!StringMember(query, "containerId", containerId, answer) || !StringMember(query, "path", path, answer)) {
        return;
    }
    Engine::ContainerMetaInfo* meta = MetaInfo(answer);
    if (meta == nullptr) {
        return;
    }
    std::string hostPath;
    std::string containerName;
    std::string imageName;
    std::string imageId;
    // The path comes before the container id here; both are strings, so the compiler would not
    // notice a swap.
    const bool found = meta->GetPathInContainer(path, containerId, hostPath, containerName, imageName, imageId);
    // A repaired path (U+FFFD for each bad byte) would name another file.
    if (found && JsonLines::SanitizeUtf8(hostPath) != hostPath) {
        answer.Fail("host path is not valid UTF-8");
        return;
    }
    answer.Set("found", found);
    if (found) {
        // hostPath is known to be well-formed here and passes unchanged; the other three may go
        // out repaired.
        answer.Set("hostPath", Text(hostPath));
        answer.Set("containerName", Text(containerName));
        answer.Set("imageName", Text(imageName));
        answer.Set("imageId", Text(imageId));
    }
}

void DockerQuery(const Json::Value& /*query*/, QueryAnswers::Answer& answer)
{
    Engine::ContainerMetaInfo* meta = MetaInfo(answer);
    if (meta != nullptr) {
        answer.Set("connected", meta->IsDockerConnected());
    }
}

// The module's counters as an object, or a failed answer.
bool ModuleCounters(Json::Value& counters, QueryAnswers::Answer& answer)
{
    Engine::ContainerMetaInfo* meta = MetaInfo(answer);
    if (meta == nullptr) {
        return false;
    }
    std::string text;
    if (!meta->GetModuleCounters(text)) {
        answer.Fail(std::string("task \"") + QueryAnswers::kCollectTask + "\" keeps no counters");
        return false;
    }
    // Callers look up members by name, which JsonCpp allows only on an object or null.
    if (!SDK::JsonUtils::ParseJson(text, counters) || !counters.isObject()) {
        answer.Fail("query failed: the counters are not a JSON object");
        return false;
    }
    return true;
}

// The module's counters, the object its "container_collect_stats" reports
// carry, under "stats".
void StatsQuery(const Json::Value& /*query*/, QueryAnswers::Answer& answer)
{
    Json::Value counters;
    if (ModuleCounters(counters, answer)) {
        answer.Set("stats", counters);
    }
}

// The engines the module watches, as its counters describe them, without
// their counters (the stats answer has those): under "runtimes", each with
// "kind", "socket", "answers", "version" and "apiVersion".
void RuntimesQuery(const Json::Value& /*query*/, QueryAnswers::Answer& answer)
{
    Json::Value counters;
    if (!ModuleCounters(counters, answer)) {
        return;
    }
    // A missing member is added as null by this lookup, into this function's own copy, and then
    // fails isArray.
    const Json::Value& engines = counters["runtimes"];
    if (!engines.isArray()) {
        answer.Fail("query failed: the counters name no engines");
        return;
    }
    Json::Value runtimes(Json::arrayValue);
    for (const Json::Value& engine : engines) {
        if (!engine.isObject()) {
            continue;
        }
        Json::Value described(Json::objectValue);
        for (const char* member : {"kind", "socket", "answers", "version", "apiVersion"}) {
            // A member the engine lacks is left out, not printed as null.
            if (engine.isMember(member)) {
                described[member] = engine[member];
            }
        }
        runtimes.append(described);
    }
    answer.Set("runtimes", runtimes);
}

// {"event":"answer"[,"query":kind],members...}: "event" and "query" first, as
// readers that match the start of a line expect, then the kind's members in
// the order its handler set them.
std::string Render(const std::string* kind, const QueryAnswers::Answer& answer)
{
    std::string line = "{\"event\":\"answer\"";
    if (kind != nullptr) {
        line += ",\"query\":" + JsonLines::Write(Text(*kind));
    }
    if (answer.Failed()) {
        line += ",\"error\":" + JsonLines::Write(Text(answer.Error()));
    } else {
        for (const auto& member : answer.Members()) {
            // The member name is written without escaping, so handlers must set names that need
            // none.
            line += ",\"" + member.first + "\":" + JsonLines::Write(member.second);
        }
    }
    return line + "}";
}

}  // namespace

// Appends without looking for the name, so setting one name twice prints it twice.
void QueryAnswers::Answer::Set(const std::string& name, Json::Value value)
{
    members_.emplace_back(name, std::move(value));
}

// The last reason wins, and members set after a failure are not printed, because Render looks at
// Failed first.
void QueryAnswers::Answer::Fail(const std::string& reason)
{
    members_.clear();
    error_ = reason;
    failed_ = true;
}

// "stats" and "runtimes" are not wrapped, so they answer at once with the counters as they stand,
// even before the first collection is done.
QueryAnswers::QueryAnswers()
{
    Add("container", AfterReady(Readiness::Collected, ContainerQuery));
    Add("process", AfterReady(Readiness::Collected, ProcessQuery));
    Add("path", AfterReady(Readiness::Collected, PathQuery));
    Add("docker", AfterReady(Readiness::Reported, DockerQuery));
    Add("stats", StatsQuery);
    Add("runtimes", RuntimesQuery);
}

// The returned handler holds this. It is stored in this object's own map, and the atomic member
// keeps the class from being copied, so the pointer stays valid as long as the map.
QueryAnswers::Handler QueryAnswers::AfterReady(Readiness what, Handler handler) const
{
    return [this, what, handler = std::move(handler)](const Json::Value& query, Answer& answer) {
        Engine::ContainerMetaInfo* meta = FindMetaInfo();
        // In short slices, so that a channel that stops is not held up.
        constexpr int kSliceMs = 50;
        // Asks once with no wait, so a ready module costs no delay. A missing task counts as
        // ready, which lets the handler report it at once.
        bool ready = meta == nullptr || meta->WaitReady(what, 0);
        // waited adds up the slices asked for, not measured time: 5000 / 50 allows at most 100 of
        // them. Cancelling is noticed between two slices.
        for (int waited = 0; !ready && !cancelled_.load() && waited < kReadyWaitMs; waited += kSliceMs) {
            ready = meta->WaitReady(what, kSliceMs);
        }
        if (!ready) {
            // Set before the handler runs, so that it prints first; if the handler fails, it is
            // dropped with the other members.
            answer.Set("ready", false);
        }
        handler(query, answer);
    };
}

void QueryAnswers::Add(const std::string& kind, Handler handler)
{
    handlers_[kind] = std::move(handler);
}

Engine::ContainerMetaInfo* QueryAnswers::FindMetaInfo()
{
    Framework::Engine* engine = Framework::Engine::Instance();
    if (engine == nullptr) {
        return nullptr;
    }
    // The cast gives null both when no such task exists and when the task does not implement the
    // interface.
    return dynamic_cast<Engine::ContainerMetaInfo*>(engine->FindTask(kCollectTask));
}

std::string QueryAnswers::AnswerLine(const std::string& line) const
{
    Answer answer;
    // Checked before parsing to bound the work; a line of exactly 65536 bytes still passes.
    if (line.size() > kMaxLineBytes) {
        answer.Fail("query longer than " + std::to_string(kMaxLineBytes) + " bytes");
        return Render(nullptr, answer);
    }
    Json::CharReaderBuilder builder;
    // Two objects on one line are refused, where the second would otherwise be ignored silently.
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value query;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(line.data(), line.data() + line.size(), &query, &errors);
    } catch (const std::exception&) {
        // Nested deeper than the reader's limit: not a query either.
        parsed = false;
    }
    if (!parsed) {
        answer.Fail("not JSON");
        return Render(nullptr, answer);
    }
    // Must come before the lookup of "query": on an array or a number that lookup would throw, and
    // it stands outside the try block below.
    if (!query.isObject()) {
        answer.Fail("not a JSON object");
        return Render(nullptr, answer);
    }
    const Json::Value& kindMember = query["query"];
    if (!kindMember.isString()) {
        answer.Fail("member \"query\" missing or not a string");
        return Render(nullptr, answer);
    }
    const std::string kind = kindMember.asString();
    const auto handler = handlers_.find(kind);
    if (handler == handlers_.end()) {
        answer.Fail("unknown query");
        return Render(&kind, answer);
    }
    try {
        handler->second(query, answer);
    } catch (const Poco::Exception& e) {
        // Poco::Exception derives from std::exception, so it has to be caught first; displayText
        // carries the message, while what() gives only the kind of exception. Fail also discards
        // members the handler had set before it threw.
        answer.Fail("query failed: " + e.displayText());
    } catch (const std::exception& e) {
        answer.Fail(std::string("query failed: ") + e.what());
    } catch (...) {
        answer.Fail("query failed");
    }
    return Render(&kind, answer);
}

}  // namespace Agent
