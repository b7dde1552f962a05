// The query channel of container-agent --queries: the answer for each kind
// of query and for lines that are not valid queries, built against a small
// in-process stand-in of the collection task, and the reader thread over
// pipes (pieces, line breaks, an endless line, end of input, stop).

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "ContainerMetaInfo.h"
#include "JsonLines.h"
#include "LineWriter.h"
#include "QueryAnswers.h"
#include "QueryChannel.h"
#include "framework/Engine.h"
#include "framework/Module.h"
#include "framework/Task.h"

namespace {

using Agent::JsonLines;
using Agent::QueryAnswers;

const std::string kId = std::string(63, 'a') + "1";

// The query interface with fixed answers, registered under the collection
// task's name as the container module's task is.
class FakeCollection : public Framework::Task, public Engine::ContainerMetaInfo {
public:
    // The records are kept as members, so tests can build the expected JSON from the same objects
    // the queries return.
    FakeCollection()
        : Task(QueryAnswers::kCollectTask, "test_feature", Framework::TaskCondition::TASK_TYPE_COLLECTOR, 1024)
    {
        auto info = std::make_shared<Engine::ContainerInfo>();
        info->containerId = kId;
        info->name = "web";
        info->imageName = "velmora-test/busybox:latest";
        info->imageId = "sha256:" + std::string(64, 'b');
        info->running = true;
        info->mounts = {{"/srv/data", "/data", "ro", false}};
        info->rootfs = "/var/lib/docker/overlay2/x/merged";
        container = info;
        auto proc = std::make_shared<Engine::ContainerProcInfo>();
        proc->containerId = kId;
        proc->pid = 4242;
        proc->auxId = 4200;
        proc->processPath = "/bin/busybox";
        proc->commName = "sleep";
        proc->auxValue = 123456;
        process = proc;
    }

    bool GetContainer(std::string containerId, std::shared_ptr<Engine::ContainerInfo>& info) override
    {
        Fail();
        if (containerId != kId) {
            return false;
        }
        info = container;
        return true;
    }
    bool GetContainerProc(int pid, std::shared_ptr<Engine::ContainerProcInfo>& proc) override
    {
        Fail();
        if (pid != process->pid) {
            return false;
        }
        proc = process;
        return true;
    }
    bool GetPathInContainer(std::string path, std::string containerId, std::string& hostPath,
                            std::string& containerName, std::string& imageName, std::string& imageId) override
    {
        Fail();
        if (containerId != kId) {
            return false;
        }
        // Plain joining without any check: "/etc/passwd" becomes
        // "/var/lib/docker/overlay2/x/merged/etc/passwd", and a byte such as 0xff in the path
        // reaches the answer unchanged, which the PathNotUtf8 case needs.
        hostPath = container->rootfs + path;
        containerName = container->name;
        imageName = container->imageName;
        imageId = container->imageId;
        return true;
    }
    bool IsDockerConnected() override
    {
        // Connected is answered even while notReady is set, so an answer can hold "ready":false
        // and "connected":true together.
        Fail();
        return true;
    }
    // The counters given as text; without any, the interface's default (no
    // counters kept).
    bool GetModuleCounters(std::string& countersJson) override
    {
        Fail();
        if (counters.empty()) {
            // The qualified name calls the interface's own version; without it the method would
            // call itself without end.
            return ContainerMetaInfo::GetModuleCounters(countersJson);
        }
        countersJson = counters;
        return true;
    }

    // Ready for what notReady leaves out (see Bit); a wait for the rest
    // sleeps its time when sleepWhileWaiting, else gives up at once.
    bool WaitReady(Readiness what, int timeoutMs) override
    {
        // Counted before the check, so waits that succeed at once count too. Tests watch this
        // number to know that a query has reached its waiting.
        ++readyWaits;
        if ((notReady.load() & Bit(what)) == 0) {
            return true;
        }
        if (sleepWhileWaiting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        }
        // Read again, because another thread may have cleared the bit during the sleep. With
        // notReady at 2, Reported gives 2 & 1 = 0 and is ready, while the other readiness gives 2
        // & 2 = 2 and is not.
        return (notReady.load() & Bit(what)) == 0;
    }
    // Each readiness has a bit of its own, so both can be missing at once as 1 | 2 = 3.
    static int Bit(Readiness what) { return what == Readiness::Reported ? 1 : 2; }

    std::shared_ptr<Engine::ContainerInfo> container;
    std::shared_ptr<Engine::ContainerProcInfo> process;
    // The names are out of alphabetical order on purpose of comparison: the stats answer lists
    // containers_stored first, as the text is parsed and written anew, not copied.
    std::string counters = "{\"inspections\":7,\"containers_stored\":3}";
    bool failing = false;
    // Atomic, as is readyWaits, because a test thread and the thread answering the query use them
    // at the same time. The plain switches next to them must be set before such a thread starts.
    std::atomic<int> notReady{0};
    std::atomic<int> readyWaits{0};
    bool sleepWhileWaiting = false;

private:
    // As the module's lock failure would.
    void Fail() const
    {
        // Poco puts the name of the exception type before this text, so the answer reads "System
        // exception: cannot lock reader/writer lock".
        if (failing) {
            throw Poco::SystemException("cannot lock reader/writer lock");
        }
    }
};

class QueryTest : public ::testing::Test {
protected:
    QueryTest()
    {
        collection_ = new FakeCollection();
        module_->RegisterTask(collection_, false);
    }

    // Declared before module_, so the engine exists when the module is made and is destroyed after
    // it.
    Framework::Engine engine_;
    std::unique_ptr<Framework::Module> module_ = std::make_unique<Framework::Module>("query_test_module");
    FakeCollection* collection_ = nullptr;
    QueryAnswers answers_;
};

// The members must start with a comma, as they follow "event" directly: ",\"a\":1" gives
// {"event":"answer","a":1}. They are inserted as they are, so quotes inside a value must already
// be escaped for JSON.
std::string Answer(const std::string& members)
{
    return "{\"event\":\"answer\"" + members + "}";
}

// ---------------------------------------------------------------- answers

struct AnswerCase {
    // Becomes part of the test's name, so it must be unique within its suite and hold only letters
    // and digits.
    const char* name;
    std::string line;
    // The expected answer; the records come from the stand-in's own.
    std::function<std::string(const FakeCollection&)> expected;
};

std::function<std::string(const FakeCollection&)> Fixed(const std::string& members)
{
    return [members](const FakeCollection&) { return Answer(members); };
}

// QueryTest is already a gtest Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class AnswerTest : public QueryTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, AnswersInTheStyleOfTheWatchLines)
{
    const std::string line = answers_.AnswerLine(GetParam().line);
    EXPECT_EQ(line, GetParam().expected(*collection_));
    for (const char c : line) {
        ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80) << line;
    }
}

const std::string kPath = "/etc/passwd";

// ProcessFound has blanks around it and the pid before the query, so it passes only if the line is
// parsed as JSON and not matched as text. The two UTF-8 cases belong together: a valid non-ASCII
// path is escaped, an invalid one is refused as a whole.
INSTANTIATE_TEST_SUITE_P(
    Queries, AnswerTest,
    ::testing::Values(
        AnswerCase{"ContainerFound", "{\"query\":\"container\",\"containerId\":\"" + kId + "\"}",
                   [](const FakeCollection& c) {
                       // The record is written by the same JsonLines functions the answers are
                       // compared with, so this checks the envelope and the choice of record, not
                       // the record's own format.
                       return Answer(",\"query\":\"container\",\"found\":true,\"container\":" +
                                     JsonLines::Write(JsonLines::ContainerToJson(*c.container)));
                   }},
        AnswerCase{"ContainerNotFound", "{\"query\":\"container\",\"containerId\":\"other\"}",
                   Fixed(",\"query\":\"container\",\"found\":false")},
        AnswerCase{"ProcessFound", " {\"pid\" : 4242, \"query\" : \"process\"} ",
                   [](const FakeCollection& c) {
                       return Answer(",\"query\":\"process\",\"found\":true,\"process\":" +
                                     JsonLines::Write(JsonLines::ProcessToJson(*c.process)));
                   }},
        AnswerCase{"ProcessNotFound", "{\"query\":\"process\",\"pid\":1}",
                   Fixed(",\"query\":\"process\",\"found\":false")},
        AnswerCase{"PathFound", "{\"query\":\"path\",\"containerId\":\"" + kId + "\",\"path\":\"" + kPath + "\"}",
                   Fixed(",\"query\":\"path\",\"found\":true,\"hostPath\":\"/var/lib/docker/overlay2/x/merged/etc/"
                         "passwd\",\"containerName\":\"web\",\"imageName\":\"velmora-test/busybox:latest\","
                         "\"imageId\":\"sha256:" +
                         std::string(64, 'b') + "\"")},
        // The host path "/var/lib/docker/overlay2/x/merged/tmp/\xff": printed
        // repaired, it would name the file "/tmp/\xef\xbf\xbd" instead.
        AnswerCase{"PathNotUtf8", "{\"query\":\"path\",\"containerId\":\"" + kId + "\",\"path\":\"/tmp/\xff\"}",
                   Fixed(",\"query\":\"path\",\"error\":\"host path is not valid UTF-8\"")},
        AnswerCase{"PathUtf8", "{\"query\":\"path\",\"containerId\":\"" + kId + "\",\"path\":\"/tmp/\u00e9\"}",
                   Fixed(",\"query\":\"path\",\"found\":true,\"hostPath\":\"/var/lib/docker/overlay2/x/merged/tmp/"
                         "\\u00e9\",\"containerName\":\"web\",\"imageName\":\"velmora-test/busybox:latest\","
                         "\"imageId\":\"sha256:" +
                         std::string(64, 'b') + "\"")},
        AnswerCase{"PathNotFound", "{\"query\":\"path\",\"containerId\":\"other\",\"path\":\"/\"}",
                   Fixed(",\"query\":\"path\",\"found\":false")},
        AnswerCase{"Docker", "{\"query\":\"docker\",\"id\":7}", Fixed(",\"query\":\"docker\",\"connected\":true")},
        AnswerCase{"Stats", "{\"query\":\"stats\"}",
                   Fixed(",\"query\":\"stats\",\"stats\":{\"containers_stored\":3,\"inspections\":7}")}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

INSTANTIATE_TEST_SUITE_P(
    BadLines, AnswerTest,
    ::testing::Values(
        AnswerCase{"NotJson", "container abc", Fixed(",\"error\":\"not JSON\"")},
        AnswerCase{"Empty", "", Fixed(",\"error\":\"not JSON\"")},
        AnswerCase{"TrailingGarbage", "{\"query\":\"docker\"} {}", Fixed(",\"error\":\"not JSON\"")},
        AnswerCase{"NestedBeyondReaderLimit", std::string(5000, '[') + std::string(5000, ']'),
                   Fixed(",\"error\":\"not JSON\"")},
        AnswerCase{"Array", "[{\"query\":\"docker\"}]", Fixed(",\"error\":\"not a JSON object\"")},
        AnswerCase{"StringRoot", "\"docker\"", Fixed(",\"error\":\"not a JSON object\"")},
        AnswerCase{"NoQueryMember", "{\"containerId\":\"x\"}",
                   Fixed(",\"error\":\"member \\\"query\\\" missing or not a string\"")},
        AnswerCase{"QueryNotAString", "{\"query\":[\"docker\"]}",
                   Fixed(",\"error\":\"member \\\"query\\\" missing or not a string\"")},
        AnswerCase{"UnknownQuery", "{\"query\":\"bogus\"}", Fixed(",\"query\":\"bogus\",\"error\":\"unknown query\"")},
        AnswerCase{"QueryNameNotUtf8", "{\"query\":\"d\xFFocker\"}",
                   Fixed(",\"query\":\"d\\ufffdocker\",\"error\":\"unknown query\"")},
        AnswerCase{"ContainerIdMissing", "{\"query\":\"container\"}",
                   Fixed(",\"query\":\"container\",\"error\":\"member \\\"containerId\\\" missing or not a string\"")},
        AnswerCase{"ContainerIdNotAString", "{\"query\":\"container\",\"containerId\":12}",
                   Fixed(",\"query\":\"container\",\"error\":\"member \\\"containerId\\\" missing or not a string\"")},
        AnswerCase{"PidAString", "{\"query\":\"process\",\"pid\":\"4242\"}",
                   Fixed(",\"query\":\"process\",\"error\":\"member \\\"pid\\\" missing or not an integer\"")},
        AnswerCase{"PidAFraction", "{\"query\":\"process\",\"pid\":4242.5}",
                   Fixed(",\"query\":\"process\",\"error\":\"member \\\"pid\\\" missing or not an integer\"")},
        AnswerCase{"PidBeyondInt", "{\"query\":\"process\",\"pid\":4294967296}",
                   Fixed(",\"query\":\"process\",\"error\":\"member \\\"pid\\\" missing or not an integer\"")},
        AnswerCase{"PathMissing", "{\"query\":\"path\",\"containerId\":\"" + kId + "\"}",
                   Fixed(",\"query\":\"path\",\"error\":\"member \\\"path\\\" missing or not a string\"")},
        AnswerCase{"Overlong",
                   "{\"query\":\"docker\",\"pad\":\"" + std::string(QueryAnswers::kMaxLineBytes, ' ') + "\"}",
                   Fixed(",\"error\":\"query longer than 65536 bytes\"")}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// ------------------------------------------------------------- readiness

// A module that is not ready yet: "docker" waits for the first report,
// "container", "process" and "path" for the first list and scan, and each
// answers "ready":false before its members when the wait ends without it.
// Other kinds never wait.
struct ReadyCase {
    const char* name;
    std::string line;
    int notReady;  // FakeCollection::Bit of each missing readiness
    // Only the members; the test puts the envelope around them.
    std::string expected;
};

class ReadyTest : public QueryTest, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(ReadyTest, AnswersWhatItHasWithReadyFalse)
{
    // sleepWhileWaiting stays false, so a wait for a missing readiness returns without sleeping.
    collection_->notReady = GetParam().notReady;
    EXPECT_EQ(answers_.AnswerLine(GetParam().line), Answer(GetParam().expected));
}

// These two must agree with FakeCollection::Bit, which turns a readiness into the same numbers.
constexpr int kNoReport = 1;
constexpr int kNoCollection = 2;

// Docker and container each appear once with their own readiness missing and once with the other,
// which shows that a kind waits only for what it needs. The malformed process query gets its plain
// error without "ready", and stats is answered as usual with both bits set, 1 | 2 = 3.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadyTest,
    ::testing::Values(ReadyCase{"DockerBeforeTheReport", "{\"query\":\"docker\"}", kNoReport,
                                ",\"query\":\"docker\",\"ready\":false,\"connected\":true"},
                      ReadyCase{"DockerNeedsNoCollection", "{\"query\":\"docker\"}", kNoCollection,
                                ",\"query\":\"docker\",\"connected\":true"},
                      ReadyCase{"ContainerBeforeCollection", "{\"query\":\"container\",\"containerId\":\"other\"}",
                                kNoCollection, ",\"query\":\"container\",\"ready\":false,\"found\":false"},
                      ReadyCase{"ContainerNeedsNoReport", "{\"query\":\"container\",\"containerId\":\"other\"}",
                                kNoReport, ",\"query\":\"container\",\"found\":false"},
                      ReadyCase{"ProcessBeforeCollection", "{\"query\":\"process\",\"pid\":1}", kNoCollection,
                                ",\"query\":\"process\",\"ready\":false,\"found\":false"},
                      ReadyCase{"PathBeforeCollection", "{\"query\":\"path\",\"containerId\":\"other\",\"path\":\"/\"}",
                                kNoCollection, ",\"query\":\"path\",\"ready\":false,\"found\":false"},
                      ReadyCase{"BadQueryStaysAnError", "{\"query\":\"process\"}", kNoCollection,
                                ",\"query\":\"process\",\"error\":\"member \\\"pid\\\" missing or not an integer\""},
                      ReadyCase{"StatsNeverWait", "{\"query\":\"stats\"}", kNoReport | kNoCollection,
                                ",\"query\":\"stats\",\"stats\":{\"containers_stored\":3,\"inspections\":7}"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A query that arrives before collection is ready waits for it and is then
// answered as usual, without "ready".
TEST_F(QueryTest, AQueryWaitsUntilTheModuleIsReady)
{
    collection_->notReady = kNoCollection;
    collection_->sleepWhileWaiting = true;
    std::thread readying([this] {
        // Readiness comes only once a third wait has begun, so the query has to keep asking in
        // several waits instead of giving up after the first.
        while (collection_->readyWaits.load() < 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        collection_->notReady = 0;
    });
    const std::string line = answers_.AnswerLine("{\"query\":\"process\",\"pid\":4242}");
    readying.join();
    EXPECT_EQ(line, Answer(",\"query\":\"process\",\"found\":true,\"process\":" +
                           JsonLines::Write(JsonLines::ProcessToJson(*collection_->process))));
    EXPECT_GE(collection_->readyWaits.load(), 3);
}

TEST_F(QueryTest, AFailingQueryIsAnsweredWithItsReason)
{
    // WaitReady does not call Fail, so the exception comes from the docker question itself and
    // must be turned into an answer instead of leaving AnswerLine.
    collection_->failing = true;
    EXPECT_EQ(answers_.AnswerLine("{\"query\":\"docker\"}"),
              Answer(",\"query\":\"docker\",\"error\":\"query failed: System exception: cannot lock reader/writer "
                     "lock\""));
}

// A query interface that keeps no counters, or gives text that is not a JSON
// object, is answered with an error instead of a stats object.
TEST_F(QueryTest, StatsWithoutUsableCountersAreAnError)
{
    // The empty text selects the interface's default and means no counters at all. The other two
    // do give text, one of the wrong JSON type and one cut short, and share a message. The quotes
    // in the first error are escaped for JSON, because Answer inserts the text as it is.
    const struct {
        const char* counters;
        std::string error;
    } cases[] = {
        {"", "task \\\"container_collect_task\\\" keeps no counters"},
        {"[1,2]", "query failed: the counters are not a JSON object"},
        {"{\"a\":", "query failed: the counters are not a JSON object"},
    };
    for (const auto& c : cases) {
        collection_->counters = c.counters;
        EXPECT_EQ(answers_.AnswerLine("{\"query\":\"stats\"}"),
                  Answer(",\"query\":\"stats\",\"error\":\"" + c.error + "\""))
            << c.counters;
    }
}

// The runtimes answer is the engines of the module's counters, each described
// without its counters; counters without an engine list are an error.
TEST_F(QueryTest, RuntimesAreTheEnginesOfTheCountersWithoutTheirCounters)
{
    // Each engine carries one counter, inspections here and retries_pending for podman, that must
    // be gone from the answer.
    const std::string docker =
        "{\"kind\":\"docker\",\"socket\":\"/var/run/docker.sock\",\"answers\":true,"
        "\"version\":\"20.10.24\",\"apiVersion\":\"1.41\",\"inspections\":4}";
    const std::string podman =
        "{\"kind\":\"podman\",\"socket\":\"/run/podman/podman.sock\",\"answers\":false,"
        "\"version\":\"\",\"apiVersion\":\"\",\"retries_pending\":1}";
    // Engines keep their order while the members of each come out sorted by name, and empty
    // versions are kept. An entry that is no object, the 7, is left out without spoiling the rest,
    // but a missing list or one of another type is an error. An empty list is a valid answer.
    const struct {
        const char* name;
        std::string counters;
        std::string members;
    } cases[] = {
        {"both engines", "{\"inspections\":4,\"runtimes\":[" + docker + "," + podman + "]}",
         ",\"runtimes\":[{\"answers\":true,\"apiVersion\":\"1.41\",\"kind\":\"docker\",\"socket\":\"/var/"
         "run/docker.sock\",\"version\":\"20.10.24\"},{\"answers\":false,\"apiVersion\":\"\",\"kind\":"
         "\"podman\",\"socket\":\"/run/podman/podman.sock\",\"version\":\"\"}]"},
        {"no engine watched", "{\"runtimes\":[]}", ",\"runtimes\":[]"},
        {"an entry that is no object", "{\"runtimes\":[7," + docker + "]}",
         ",\"runtimes\":[{\"answers\":true,\"apiVersion\":\"1.41\",\"kind\":\"docker\",\"socket\":\"/var/"
         "run/docker.sock\",\"version\":\"20.10.24\"}]"},
        {"no engine list", "{\"inspections\":4}", ",\"error\":\"query failed: the counters name no engines\""},
        {"engines not a list", "{\"runtimes\":{}}", ",\"error\":\"query failed: the counters name no engines\""},
        {"no counters", "", ",\"error\":\"task \\\"container_collect_task\\\" keeps no counters\""},
    };
    for (const auto& c : cases) {
        collection_->counters = c.counters;
        EXPECT_EQ(answers_.AnswerLine("{\"query\":\"runtimes\"}"), Answer(",\"query\":\"runtimes\"" + c.members))
            << c.name;
    }
}

// A kind added later (module counters, say) answers with its own members in
// the order it sets them, through the same envelope.
TEST_F(QueryTest, AddedKindsAnswerThroughTheSameEnvelope)
{
    // The name is already taken by the built-in stats, whose answer would show containers_stored,
    // so this also shows that Add replaces a kind. "stats" stays ahead of "complete", the order of
    // the Set calls and not that of the alphabet.
    answers_.Add("stats", [](const Json::Value&, QueryAnswers::Answer& answer) {
        Json::Value counters(Json::objectValue);
        counters["inspections"] = 3;
        answer.Set("stats", counters);
        answer.Set("complete", true);
    });
    EXPECT_EQ(answers_.AnswerLine("{\"query\":\"stats\"}"),
              Answer(",\"query\":\"stats\",\"stats\":{\"inspections\":3},\"complete\":true"));
}

// Without a collection task that answers queries, each query says so.
TEST(QueryWithoutModuleTest, EveryKindSaysThatNoTaskAnswers)
{
    const std::string reason = ",\"error\":\"no task \\\"container_collect_task\\\" answers queries\"";
    QueryAnswers answers;
    // One QueryAnswers goes through all three states, so the task must be looked up again while
    // the engine and the module appear after it was made.
    const auto check = [&](const char* state) {
        EXPECT_EQ(answers.AnswerLine("{\"query\":\"docker\"}"), Answer(",\"query\":\"docker\"" + reason)) << state;
        EXPECT_EQ(answers.AnswerLine("{\"query\":\"runtimes\"}"), Answer(",\"query\":\"runtimes\"" + reason)) << state;
        EXPECT_EQ(answers.AnswerLine("{\"query\":\"process\",\"pid\":1}"), Answer(",\"query\":\"process\"" + reason))
            << state;
    };
    check("no engine");
    Framework::Engine engine;
    check("no task");
    Framework::Module module("query_plain_module");
    // The name is right, but a plain Task does not implement ContainerMetaInfo. Finding the name
    // alone must not be enough.
    module.RegisterTask(
        new Framework::Task(QueryAnswers::kCollectTask, "test_feature", Framework::TaskCondition::TASK_TYPE_WORKER, 8),
        false);
    check("a task of that name without the query interface");
}

// ---------------------------------------------------------------- the reader

class ChannelTest : public QueryTest {
protected:
    ChannelTest()
    {
        // The channel reads input_[0] and the test writes to input_[1]. Answers take the other
        // way, through writer_ and outStream_ into out_. EXPECT is used because ASSERT cannot be
        // used in a constructor.
        EXPECT_EQ(pipe(input_), 0);
        writer_ = std::make_shared<Agent::LineWriter>(outStream_);
    }
    ~ChannelTest() override
    {
        // The channel goes first, while the descriptor it reads from is still open; a closed
        // number could be given to another file under a running reader.
        channel_.reset();
        CloseInput();
        ::close(input_[0]);
    }

    void Write(const std::string& text) const
    {
        std::size_t done = 0;
        while (done < text.size()) {
            // A write may take only part of the text, hence the loop. Text larger than the pipe's
            // buffer blocks until the channel reads, so long lines can be written only after
            // Start.
            const ssize_t wrote = ::write(input_[1], text.data() + done, text.size() - done);
            ASSERT_GT(wrote, 0);
            done += static_cast<std::size_t>(wrote);
        }
    }
    void CloseInput()
    {
        // Closing the write end is what gives the reader its end of input. The -1 makes a second
        // call do nothing, as tests close early and the destructor calls this again.
        if (input_[1] >= 0) {
            ::close(input_[1]);
            input_[1] = -1;
        }
    }

    // Reads count lines of output, waiting up to a generous bound.
    std::vector<std::string> ReadLines(std::size_t count)
    {
        // count is the total since the test began, not the number of new lines: after
        // ReadLines(3), ReadLines(6) waits for three more. The result holds everything gathered so
        // far, which may be fewer lines at the deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (lines_.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{out_.readHandle(), POLLIN, 0};
            // Short waits let the loop look at the deadline again; a timeout and an interrupted
            // poll are both simply retried.
            if (poll(&fd, 1, 100) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = ::read(out_.readHandle(), chunk, sizeof(chunk));
            // Reading 0 bytes means that the write end is closed, so no more lines can come and
            // the rest of the time need not be waited out.
            if (got <= 0) {
                break;
            }
            partial_.append(chunk, static_cast<std::size_t>(got));
            // One read can bring several lines or a piece of one. From "ab\ncd" the line "ab" is
            // stored, and "cd" stays in partial_ for the next read, even across calls.
            for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
                lines_.push_back(partial_.substr(0, end));
                partial_.erase(0, end + 1);
            }
        }
        return lines_;
    }

    int input_[2] = {-1, -1};
    // The order of these members matters: the stream is built on the pipe and the writer on the
    // stream, and they are destroyed the other way round.
    Poco::Pipe out_;
    Poco::PipeOutputStream outStream_{out_};
    std::shared_ptr<Agent::LineWriter> writer_;
    std::unique_ptr<Agent::QueryChannel> channel_;
    std::vector<std::string> lines_;
    std::string partial_;
};

TEST_F(ChannelTest, AnswersEveryLineInOrderAndEndsWithItsInput)
{
    channel_ = std::make_unique<Agent::QueryChannel>(input_[0], writer_);
    ASSERT_TRUE(channel_->Start());
    const std::string docker = Answer(",\"query\":\"docker\",\"connected\":true");
    Write("{\"query\":\"do");
    // Completes the query begun above, then sends an empty line and one ending in "\r\n". The
    // empty line is answered as not JSON and the carriage return is taken as blank space, which
    // makes three answers.
    Write("cker\"}\n\n{\"query\":\"docker\"}\r\n");
    ASSERT_EQ(ReadLines(3).size(), 3u);
    // A line without end is answered once, when it passes the limit, and
    // skipped up to its line break; the channel then goes on.
    Write(std::string(QueryAnswers::kMaxLineBytes + 1000, 'x'));
    // The y's continue the line of x's, so the two writes form one line of more than twice the
    // limit. A second error for it would shift the answers after it and fail the comparison.
    Write(std::string(QueryAnswers::kMaxLineBytes, 'y') + "\n{\"query\":\"docker\"}\n");
    // The last line needs no line break.
    Write("{\"query\":\"process\",\"pid\":1}");
    CloseInput();
    EXPECT_EQ(ReadLines(6), (std::vector<std::string>{docker, Answer(",\"error\":\"not JSON\""), docker,
                                                      Answer(",\"error\":\"query longer than 65536 bytes\""), docker,
                                                      Answer(",\"query\":\"process\",\"found\":false")}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The end of input may be noted only after the last answer has been written, so having six
    // lines does not yet prove it.
    while (!channel_->InputEnded() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(channel_->InputEnded());
    channel_->Stop();
    // Done after Stop, when the reader has nothing more to write to the pipe.
    out_.close(Poco::Pipe::CLOSE_WRITE);  // ReadLines then sees the end at once
    EXPECT_EQ(ReadLines(7).size(), 6u) << "nothing after the end of input";
}

// The input stays open and silent: Stop must not wait for it.
TEST_F(ChannelTest, StopEndsTheReaderWhileItsInputStaysOpen)
{
    channel_ = std::make_unique<Agent::QueryChannel>(input_[0], writer_);
    ASSERT_TRUE(channel_->Start());
    Write("{\"query\":\"docker\"}\n");
    // The answer proves that the reader is running and has used up its input before Stop is tried.
    ASSERT_EQ(ReadLines(1).size(), 1u);
    std::atomic<bool> stopped{false};
    // Stop runs on a thread of its own, so one that hangs is reported by the check below instead
    // of holding up the whole test.
    std::thread stopper([&] {
        channel_->Stop();
        stopped = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stopped && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(stopped) << "Stop waited for the open input";
    CloseInput();  // lets a reader that ignored the stop end, so the test ends either way
    stopper.join();
    // Still false although the input is closed by now: the reader ended because of the stop and
    // never saw the end of input.
    EXPECT_FALSE(channel_->InputEnded());
    channel_->Stop();  // a second stop is harmless
}

// A query waits for a module that never gets ready: Stop ends the wait at
// once (well before the bound's worth of waits) and the query is answered
// with "ready":false.
TEST_F(ChannelTest, StopEndsAWaitForReadiness)
{
    // The same bit as kNoCollection, the readiness a process query waits for.
    collection_->notReady = 2;
    collection_->sleepWhileWaiting = true;
    channel_ = std::make_unique<Agent::QueryChannel>(input_[0], writer_);
    ASSERT_TRUE(channel_->Start());
    Write("{\"query\":\"process\",\"pid\":4242}\n");
    // Three waits show that the query is in the middle of its waiting, so Stop meets it there and
    // not before it was read.
    while (collection_->readyWaits.load() < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    channel_->Stop();
    const int waits = collection_->readyWaits.load();
    out_.close(Poco::Pipe::CLOSE_WRITE);
    EXPECT_EQ(ReadLines(1),
              (std::vector<std::string>{Answer(",\"query\":\"process\",\"ready\":false,\"found\":true,"
                                               "\"process\":" +
                                               JsonLines::Write(JsonLines::ProcessToJson(*collection_->process)))}));
    // With waits of 50 ms, kReadyWaitMs / 50 of them would fill the whole bound, and half of that
    // is the limit. For a bound of 10000 ms that would be 200 waits and a limit of 100.
    EXPECT_LT(waits, QueryAnswers::kReadyWaitMs / 50 / 2) << "the wait ran on after the stop";
    CloseInput();
}

}  // namespace
