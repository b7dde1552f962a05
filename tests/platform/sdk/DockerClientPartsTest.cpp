// The engine client's inner parts on their own: the chunked decoder, the
// splitter that cuts events out of a stream, and the fault rule's state
// (driven by its own clock, so that back-offs of up to 30 s run out at once).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChunkedDecoder.h"
#include "DockerFaultState.h"
#include "JsonObjectSplitter.h"
#include "sdk/DockerClient.h"
#include "support/LogCapture.h"

namespace {

using SDK::ChunkedDecoder;
using SDK::DockerClient;
using SDK::DockerFaultState;
using SDK::JsonObjectSplitter;
using TestSupport::LogCapture;

// ---------------------------------------------------------------- chunked

struct ChunkedCase {
    const char* name;
    std::string input;
    // The verdict expected of both passes. In the byte-by-byte pass it is the first answer other
    // than NeedMore, or NeedMore itself when the input runs out first.
    ChunkedDecoder::Result result;
    // What must have been decoded by the time of the verdict. Broken and NeedMore cases can carry
    // a body too, since bytes decoded earlier stay in it.
    std::string body;
    std::size_t after;  // bytes that follow the body once Done
    const char* error;  // fragment of Error() when Broken
};

class ChunkedDecoderTest : public ::testing::TestWithParam<ChunkedCase> {};

// Fed at once and byte by byte, the decoder gives the same verdict and body:
// it never relies on where the transport cut the bytes.
TEST_P(ChunkedDecoderTest, DecodesWholeOrByteByByteAlike)
{
    const ChunkedCase& c = GetParam();
    {
        // Each pass gets its own decoder and body, because a decoder carries its position in the
        // framing from one Feed to the next.
        ChunkedDecoder decoder;
        std::string body;
        std::size_t used = 0;
        EXPECT_EQ(c.result, decoder.Feed(c.input.data(), c.input.size(), body, used));
        EXPECT_EQ(c.body, body);
        // The count of used bytes is checked only for Done, where it tells the caller where the
        // next message begins. For BytesAfterTheEnd the input has 20 bytes and 5 follow the body,
        // so 15 must be reported as used.
        if (c.result == ChunkedDecoder::Result::Done) {
            EXPECT_EQ(c.input.size() - c.after, used);
        }
        if (c.result == ChunkedDecoder::Result::Broken) {
            EXPECT_NE(std::string::npos, decoder.Error().find(c.error)) << decoder.Error();
        }
    }
    ChunkedDecoder decoder;
    std::string body;
    ChunkedDecoder::Result result = ChunkedDecoder::Result::NeedMore;
    // The loop ends at the first verdict, so bytes behind it are never fed: in BytesAfterTheEnd
    // the decoder says Done at the last line feed and does not see "EXTRA". The body is shared by
    // the calls, so Feed has to append to it and not replace it.
    for (std::size_t i = 0; i < c.input.size() && result == ChunkedDecoder::Result::NeedMore; ++i) {
        std::size_t used = 0;
        result = decoder.Feed(&c.input[i], 1, body, used);
    }
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.body, body);
    EXPECT_EQ(c.result == ChunkedDecoder::Result::Done, decoder.Done());
}

using R = ChunkedDecoder::Result;

// Only the zero-size chunk and the empty line after the trailer complete a body; NoLastChunk holds
// its full data and still wants more. DataLongerThanItsSize keeps "hello", because the fault shows
// only after those five bytes were handed out. The size in SizeTooLarge is 2 to the power of 60,
// which still fits 64 bits, so it must be refused before the number itself overflows. The names
// become part of the test names, so they must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Framing, ChunkedDecoderTest,
    ::testing::Values(
        ChunkedCase{"OneChunk", "5\r\nhello\r\n0\r\n\r\n", R::Done, "hello", 0, ""},
        ChunkedCase{"SeveralChunksBothHexCases", "3\r\nabc\r\na\r\n0123456789\r\nA\r\nABCDEFGHIJ\r\n0\r\n\r\n", R::Done,
                    "abc0123456789ABCDEFGHIJ", 0, ""},
        ChunkedCase{"Extensions", "5;name=\"v\"\r\nhello\r\n0;last\r\n\r\n", R::Done, "hello", 0, ""},
        ChunkedCase{"BlanksBeforeTheLineEnd", "5 \t\r\nhello\r\n0\r\n\r\n", R::Done, "hello", 0, ""},
        ChunkedCase{"BareLineFeeds", "5\nhello\n0\n\n", R::Done, "hello", 0, ""},
        ChunkedCase{"Trailer", "5\r\nhello\r\n0\r\nX-Check: 1\r\nX-More: 2\r\n\r\n", R::Done, "hello", 0, ""},
        ChunkedCase{"BytesAfterTheEnd", "5\r\nhello\r\n0\r\n\r\nEXTRA", R::Done, "hello", 5, ""},
        ChunkedCase{"NoLastChunk", "5\r\nhello\r\n", R::NeedMore, "hello", 0, ""},
        ChunkedCase{"CutInsideData", "5\r\nhel", R::NeedMore, "hel", 0, ""},
        ChunkedCase{"CutInsideTheTrailer", "5\r\nhello\r\n0\r\nX-Check", R::NeedMore, "hello", 0, ""},
        ChunkedCase{"EmptySizeLine", "\r\nhello\r\n0\r\n\r\n", R::Broken, "", 0, "bad chunk-size line"},
        ChunkedCase{"SizeNotHex", "hello\r\n", R::Broken, "", 0, "bad chunk-size line"},
        ChunkedCase{"BlankBeforeTheSize", " 5\r\nhello\r\n", R::Broken, "", 0, "bad chunk-size line"},
        ChunkedCase{"LetterAfterTheSize", "5x\r\nhello\r\n", R::Broken, "", 0, "bad chunk-size line"},
        ChunkedCase{"CrWithoutLf", "5\r hello\r\n", R::Broken, "", 0, "bad chunk-size line"},
        ChunkedCase{"ControlByteInAnExtension", "5;\x01\r\nhello\r\n", R::Broken, "", 0, "bad chunk-size line"},
        ChunkedCase{"DataLongerThanItsSize", "5\r\nhelloXX\r\n0\r\n\r\n", R::Broken, "hello", 0,
                    "chunk data longer than its size"},
        ChunkedCase{"SizeTooLarge", "1000000000000000\r\n", R::Broken, "", 0, "chunk size too large"},
        ChunkedCase{"SizeLineTooLong", "5;" + std::string(5000, 'a') + "\r\n", R::Broken, "", 0, "too long"},
        ChunkedCase{"BadEndOfBody", "0\r\n\rX", R::Broken, "", 0, "bad end of the chunked body"}),
    [](const ::testing::TestParamInfo<ChunkedCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- splitter

struct SplitCase {
    const char* name;
    std::string input;
    // Limit for one object, not for the whole stream, and inclusive: with 7, the seven bytes of
    // {"a":1} pass and the eight of {"b":22} do not.
    std::size_t maxBytes;
    // The exact text of each object, in order, without the white space that stood between them.
    std::vector<std::string> objects;
    JsonObjectSplitter::Result last;  // the answer once everything was handed out
};

class JsonObjectSplitterTest : public ::testing::TestWithParam<SplitCase> {};

// Feeds the same input in pieces of 1 byte, of 7 bytes and as a whole, and expects the same
// objects and the same last answer each time. A cut may fall inside a string, an escape or a
// nested object, so the splitter has to remember its state across Append calls.
TEST_P(JsonObjectSplitterTest, CutsObjectsWhereverTheBytesWereSplit)
{
    const SplitCase& c = GetParam();
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.input.size()}) {
        SCOPED_TRACE(piece);
        JsonObjectSplitter splitter(c.maxBytes);
        std::vector<std::string> objects;
        JsonObjectSplitter::Result result = JsonObjectSplitter::Result::NeedMore;
        // Feeding stops once the splitter answers Broken or TooLarge, so that answer is the one
        // compared with the expected last result.
        for (std::size_t at = 0; at < c.input.size() && (result == JsonObjectSplitter::Result::NeedMore ||
                                                         result == JsonObjectSplitter::Result::Object);
             at += piece) {
            // The last piece is cut to what is left: the 17 bytes of OnePerLine go in as 7, 7 and
            // 3.
            splitter.Append(c.input.data() + at, std::min(piece, c.input.size() - at));
            // One piece can complete several objects, as the whole of BackToBack completes three,
            // so Next is called until it answers something other than Object. Stopping after one
            // would leave finished objects behind.
            std::string object;
            while ((result = splitter.Next(object)) == JsonObjectSplitter::Result::Object) objects.push_back(object);
        }
        EXPECT_EQ(c.objects, objects);
        EXPECT_EQ(c.last, result);
    }
}

using S = JsonObjectSplitter::Result;
// Far above the length of the inputs that use it, so the size limit plays no part in those cases.
constexpr std::size_t kBig = 1 << 20;

// Brackets count only outside strings, and a quote ends a string only if it is not escaped: after
// two backslashes it does end it, after one it does not. GarbageBetween shows that an object
// finished before the fault is still handed out, while the one behind it is not. In the last case
// no closing brace ever comes, so the limit has to apply to the unfinished object as well, or the
// buffer could grow without end.
INSTANTIATE_TEST_SUITE_P(
    Streams, JsonObjectSplitterTest,
    ::testing::Values(
        SplitCase{"OnePerLine", "{\"a\":1}\n{\"b\":2}\r\n", kBig, {"{\"a\":1}", "{\"b\":2}"}, S::NeedMore},
        SplitCase{"BackToBack", "{}{} \t{}", kBig, {"{}", "{}", "{}"}, S::NeedMore},
        SplitCase{
            "BracketsAndQuotesInStrings", "{\"a\":\"}{\\\"][\"}{}", kBig, {"{\"a\":\"}{\\\"][\"}", "{}"}, S::NeedMore},
        SplitCase{
            "EscapedBackslashBeforeTheQuote", "{\"a\":\"x\\\\\"}{}", kBig, {"{\"a\":\"x\\\\\"}", "{}"}, S::NeedMore},
        SplitCase{"Nested", "{\"a\":{\"b\":[1,{\"c\":[]}]}}", kBig, {"{\"a\":{\"b\":[1,{\"c\":[]}]}}"}, S::NeedMore},
        SplitCase{"WhitespaceOnly", " \r\n\t ", kBig, {}, S::NeedMore},
        SplitCase{"Unfinished", "{\"a\":{\"b\":", kBig, {}, S::NeedMore},
        SplitCase{"GarbageBetween", "{}x{}", kBig, {"{}"}, S::Broken},
        SplitCase{"ArrayIsNoEvent", "[{}]", kBig, {}, S::Broken},
        SplitCase{"ExactlyTheLimit", "{\"a\":1}{\"b\":22}", 7, {"{\"a\":1}"}, S::TooLarge},
        SplitCase{"LongerThanTheLimitEvenUnfinished", "{\"a\":\"xxxxxxxxxxxxxxxx", 8, {}, S::TooLarge}),
    [](const ::testing::TestParamInfo<SplitCase>& p) { return std::string(p.param.name); });

// -------------------------------------------------------------- fault state

class DockerFaultStateTest : public ::testing::Test {
protected:
    // The rule's clock stands still: only the test moves it, so a slow
    // machine cannot run a back-off out between two steps.
    void SetUp() override
    {
        // The fault state is one instance for the whole process, so anything an earlier test left
        // behind would change the answers here.
        faults.Reset();
        faults.FreezeClockForTesting();
    }
    void TearDown() override { faults.Reset(); }

    // Asks for admission on the test's socket. The tests read backOffMs only after
    // ObjectBackedOff.
    DockerFaultState::Admission Admit(const std::string& object, int& backOffMs)
    {
        return faults.Admit(kSocket, object, backOffMs);
    }

    DockerFaultState& faults = DockerFaultState::Instance();
    const std::string kSocket = "/run/test-faults.sock";
};

using A = DockerFaultState::Admission;

// Each round lets one object time out, checks that only this object is held back, and then moves
// the clock to the exact end of the back-off. No answer is reported between rounds, which is why
// the length keeps growing.
TEST_F(DockerFaultStateTest, ObjectBackOffDoublesUpToTheCapAndStartsOverOnceAnswered)
{
    LogCapture log("sdk");
    const std::string object = "container x";
    int backOffMs = 0;
    EXPECT_FALSE(faults.AnyActive());
    // Doubling 16000 would give 32000, which the cap cuts to 30000; the second 30000 shows that
    // the length then stays there.
    const std::vector<int> lengths = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (const int expected : lengths) {
        SCOPED_TRACE(expected);
        faults.ObjectTimedOut(kSocket, object);
        EXPECT_TRUE(faults.AnyActive());
        EXPECT_EQ(A::ObjectBackedOff, Admit(object, backOffMs));
        EXPECT_EQ(expected, backOffMs);
        // Another object and a request that names no object still go ahead, because a timeout of
        // one object says nothing against the engine.
        EXPECT_EQ(A::Go, Admit("container y", backOffMs));
        EXPECT_EQ(A::Go, Admit("", backOffMs));
        // A request sent before the back-off began that times out now does
        // not lengthen it.
        faults.ObjectTimedOut(kSocket, object);
        EXPECT_EQ(A::ObjectBackedOff, Admit(object, backOffMs));
        EXPECT_EQ(expected, backOffMs);
        // The end is exact: one millisecond short the object is still held back, and at the full
        // length it may go. For the first round these are 999 and 1000 ms.
        faults.AdvanceClockForTesting(std::chrono::milliseconds(expected - 1));
        EXPECT_EQ(A::ObjectBackedOff, Admit(object, backOffMs));
        faults.AdvanceClockForTesting(std::chrono::milliseconds(1));
        EXPECT_EQ(A::Go, Admit(object, backOffMs));
    }
    // The rounds report 14 timeouts but only 7 are logged: the second one in each round falls
    // inside a running back-off and leaves no line.
    EXPECT_EQ(static_cast<int>(lengths.size()), log.Count("docker container x timed out while the engine answers"));

    faults.Answered(kSocket, object);
    EXPECT_EQ(1, log.Count("docker container x answers again; its back-off of 30000 ms is over"));
    EXPECT_FALSE(faults.AnyActive());
    // After an answer the object's history is gone, so this timeout counts as a first one and does
    // not carry on from 30000.
    faults.ObjectTimedOut(kSocket, object);
    EXPECT_EQ(A::ObjectBackedOff, Admit(object, backOffMs));
    EXPECT_EQ(DockerClient::kFirstBackOffMs, backOffMs);
    EXPECT_EQ(0, log.Count("does not answer"));
}

// Follows an engine that went down through a failed and a successful probe. A caller that is told
// ProbeFirst has to report back with ProbeDone; until then other requests are turned away.
TEST_F(DockerFaultStateTest, DownEngineIsProbedOnceAtATimeAtMostOncePerInterval)
{
    LogCapture log("sdk");
    int backOffMs = 0;
    faults.EngineNotAnswering(kSocket, "no answer");
    // A second report while the engine is already down adds no log line, and the first reason is
    // the one logged.
    faults.EngineNotAnswering(kSocket, "no answer again");
    EXPECT_EQ(1, log.Count("does not answer (no answer)"));
    EXPECT_EQ(A::EngineDown, Admit("", backOffMs));
    EXPECT_EQ(A::EngineDown, Admit("container x", backOffMs));

    faults.AdvanceClockForTesting(std::chrono::milliseconds(DockerClient::kProbeIntervalMs));
    EXPECT_EQ(A::ProbeFirst, Admit("container x", backOffMs));
    EXPECT_EQ(A::EngineDown, Admit("", backOffMs)) << "one probe at a time";
    // A failed probe starts a new full interval, so the next probe is due only after
    // kProbeIntervalMs more, checked below to the millisecond.
    faults.ProbeDone(kSocket, false);
    EXPECT_EQ(A::EngineDown, Admit("", backOffMs));
    faults.AdvanceClockForTesting(std::chrono::milliseconds(DockerClient::kProbeIntervalMs - 1));
    EXPECT_EQ(A::EngineDown, Admit("", backOffMs));
    faults.AdvanceClockForTesting(std::chrono::milliseconds(1));
    EXPECT_EQ(A::ProbeFirst, Admit("", backOffMs));
    faults.ProbeDone(kSocket, true);
    EXPECT_EQ(1, log.Count("answers again; requests go ahead"));
    EXPECT_EQ(A::Go, Admit("container x", backOffMs));
    EXPECT_EQ(A::Go, faults.Admit("/run/other.sock", "", backOffMs));
    EXPECT_FALSE(faults.AnyActive());

    // Any answer brings a down engine back as well.
    faults.EngineNotAnswering(kSocket, "no answer");
    faults.Answered(kSocket, "GET /info");
    EXPECT_EQ(A::Go, Admit("", backOffMs));
    // The capture still holds the line from the successful probe, so the second line is the one
    // Answered caused.
    EXPECT_EQ(2, log.Count("answers again; requests go ahead"));
}

// Reports 50 objects more than may be tracked and expects the count to stop at the limit. The
// newest one must still be backed off, so room is made by dropping other entries and not by
// ignoring new ones.
TEST_F(DockerFaultStateTest, TrackedObjectsStayBounded)
{
    for (std::size_t i = 0; i < DockerFaultState::kMaxTrackedObjects + 50; ++i) {
        faults.ObjectTimedOut(kSocket, "container " + std::to_string(i));
        // One millisecond between the reports gives each object a time of its own.
        faults.AdvanceClockForTesting(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(DockerFaultState::kMaxTrackedObjects, faults.TrackedObjects(kSocket));
    int backOffMs = 0;
    // The loop's last index: it runs to the limit plus 50, exclusive, so it ends at the limit plus
    // 49.
    const std::string newest = "container " + std::to_string(DockerFaultState::kMaxTrackedObjects + 49);
    EXPECT_EQ(A::ObjectBackedOff, Admit(newest, backOffMs));
}

}  // namespace
