// The engine's event stream: DockerClient::StreamContainerEvents and its helpers.
#include <chrono>
#include <cstdint>
#include <exception>

#include <Poco/Exception.h>

#include "ChunkedDecoder.h"
#include "DockerExchange.h"
#include "DockerFaultState.h"
#include "DockerJson.h"
#include "DockerProbe.h"
#include "JsonObjectSplitter.h"
#include "SdkLog.h"
#include "sdk/DockerClient.h"
#include "sdk/StopSignal.h"

namespace SDK {

namespace {

using Clock = std::chrono::steady_clock;
using StreamEnd = DockerClient::StreamEnd;

// Size of one read, not a limit on events: an event may span several blocks, and the splitter puts
// it together.
constexpr std::size_t kReadBlock = 16 * 1024;
constexpr std::int64_t kNanosPerSecond = 1000000000;

std::string EventsTarget(const std::string& since)
{
    // Both values are percent-encoded, so a "&" or "=" inside them cannot split the query. A since
    // of "17.5" gives "/events?since=17.5&filters=...", and an empty one leaves the parameter out.
    std::string target = "/events?";
    if (!since.empty()) target += "since=" + DockerClient::EncodePathSegment(since) + "&";
    return target + "filters=" + DockerClient::EncodePathSegment(DockerClient::kEventFilters);
}

// One stream from connect to its end; reason says why it ended (for the log).
class EventStream {
public:
    EventStream(const std::string& socket, const DockerClient::EventHandler& onEvent,
                const DockerClient::OpenHandler& onOpen, const StopSignal& stop)
        : socket_(socket), onEvent_(onEvent), onOpen_(onOpen), stop_(stop)
    {
    }

    // Poco exceptions from opening and reading become a StreamEnd here; other exceptions pass
    // through to StreamContainerEvents.
    StreamEnd Run(const std::string& target);

    const std::string& Reason() const { return reason_; }
    // Stays 0 until the headers have been read, so a failed connect reports 0.
    int Status() const { return status_; }
    // An exception the handler threw, to be passed on once the stream is closed.
    std::exception_ptr HandlerError() const { return handlerError_; }

private:
    // Connects and reads the headers; true when the stream is open, else
    // false with why it ended.
    bool Open(DockerExchange& exchange, const std::string& target, StreamEnd& end);
    // Hands out every complete event buffered; true with the end when the
    // stream must end, false to read on.
    bool Deliver(JsonObjectSplitter& splitter, StreamEnd& end);
    // False when the handler returned false or threw; only HandlerError tells the two apart.
    bool Call(const Json::Value& event);
    // Tells the caller that the stream is open; false when onOpen threw.
    bool Opened();

    // These four are references, so the caller's arguments must outlive this object.
    const std::string& socket_;
    const DockerClient::EventHandler& onEvent_;
    const DockerClient::OpenHandler& onOpen_;
    const StopSignal& stop_;
    std::string reason_;
    int status_ = 0;
    std::exception_ptr handlerError_;
};

bool EventStream::Open(DockerExchange& exchange, const std::string& target, StreamEnd& end)
{
    try {
        exchange.Open(target);
    } catch (const Poco::Exception& e) {
        // A stop, a missed deadline and a broken connection all arrive as an exception, so the
        // exchange is asked for the cause, with the stop first.
        if (exchange.Stopped()) {
            end = StreamEnd::Stopped;
        } else if (exchange.DeadlineHit()) {
            reason_ = "no status and headers within " + std::to_string(DockerClient::kDeadlineMs) + " ms";
            // Like any timed-out request, except that the stream is never
            // backed off: its caller reconnects on its own schedule.
            DockerProbe::AfterTimeout(socket_, "GET /events", !exchange.Connected(), false, &stop_);
            // A stop raised by now wins over the timeout, so a caller that is shutting down does
            // not see a failure.
            end = stop_.Stopped() ? StreamEnd::Stopped : StreamEnd::TimedOut;
        } else {
            reason_ = e.displayText();
            // Accepted, then closed or broken before an answer: the engine closed it.
            end = exchange.Connected() ? StreamEnd::EngineClosed : StreamEnd::ConnectFailed;
        }
        return false;
    }
    status_ = exchange.Status();
    // The body of a refused request is not read; the status alone goes into the reason, and
    // OutcomeOf uses it later.
    if (status_ < 200 || status_ > 299) {
        reason_ = "status " + std::to_string(status_);
        end = StreamEnd::HttpError;
        return false;
    }
    DockerFaultState& faults = DockerFaultState::Instance();
    // A 2xx answer shows the engine is alive. The object is empty because the stream has no
    // back-off of its own to clear.
    if (faults.AnyActive()) faults.Answered(socket_, std::string());
    return true;
}

bool EventStream::Call(const Json::Value& event)
{
    try {
        return onEvent_(event);
    } catch (...) {
        // Kept instead of passed on, so that Run returns normally and its exchange is destroyed
        // before StreamContainerEvents rethrows.
        handlerError_ = std::current_exception();
        return false;
    }
}

bool EventStream::Opened()
{
    // The handler is optional: the overload without onOpen passes an empty one, which must not be
    // called.
    if (!onOpen_) return true;
    try {
        onOpen_();
        return true;
    } catch (...) {
        handlerError_ = std::current_exception();
        return false;
    }
}

bool EventStream::Deliver(JsonObjectSplitter& splitter, StreamEnd& end)
{
    std::string text;
    // One read may complete several events or none, so the loop runs until the splitter needs more
    // bytes. end is written only on the paths that return true.
    for (;;) {
        switch (splitter.Next(text)) {
        case JsonObjectSplitter::Result::NeedMore:
            return false;
        case JsonObjectSplitter::Result::Broken:
            reason_ = "bytes that are not a JSON object between events";
            end = StreamEnd::BrokenEvent;
            return true;
        case JsonObjectSplitter::Result::TooLarge:
            reason_ = "event larger than " + std::to_string(DockerClient::kMaxResponseBytes) + " bytes";
            end = StreamEnd::BrokenEvent;
            return true;
        case JsonObjectSplitter::Result::Object:
            break;
        }
        Json::Value event;
        std::string why;
        // Valid JSON of another type, such as an array, also ends the stream, as handlers are
        // given objects only.
        if (!DockerJson::Parse(text.data(), text.data() + text.size(), event, why) || !event.isObject()) {
            reason_ = "broken event: " + why;
            end = StreamEnd::BrokenEvent;
            return true;
        }
        // The event is handed out before the stop is looked at. Once either ends the stream,
        // events still in the splitter are not delivered.
        if (!Call(event) || stop_.Stopped()) {
            end = StreamEnd::Stopped;
            return true;
        }
    }
}

StreamEnd EventStream::Run(const std::string& target)
{
    // A stop raised before the call costs no connection and does not trigger onOpen.
    if (stop_.Stopped()) return StreamEnd::Stopped;
    // The deadline covers connecting, sending the request and reading the headers; it is lifted
    // below once the engine has answered.
    DockerExchange exchange(socket_, Clock::now() + std::chrono::milliseconds(DockerClient::kDeadlineMs), &stop_);
    StreamEnd end = StreamEnd::Stopped;
    if (!Open(exchange, target, end)) return end;
    // Answered: from here on an idle stream is normal.
    exchange.ClearDeadline();
    // Runs after a good status and before any event is read, so the caller learns of the open
    // stream before its first event.
    if (!Opened()) return StreamEnd::Stopped;

    const bool chunked = exchange.Chunked();
    // Decoder and splitter live outside the loop because reads, chunks and events end at different
    // places; each carries its unfinished rest into the next round.
    ChunkedDecoder decoder;
    JsonObjectSplitter splitter(DockerClient::kMaxResponseBytes);
    std::string decoded;
    char buffer[kReadBlock];
    for (;;) {
        // Checked every round, since a read that finds data at once may never have to wait and
        // notice the stop.
        if (stop_.Stopped()) return StreamEnd::Stopped;
        int n = 0;
        try {
            n = exchange.ReadRaw(buffer, sizeof(buffer));
        } catch (const Poco::Exception& e) {
            if (exchange.Stopped()) return StreamEnd::Stopped;
            reason_ = "connection failed: " + e.displayText();
            return StreamEnd::EngineClosed;
        }
        // No bytes means the engine closed its side. Anything left in the splitter is an event cut
        // short, which changes the reason but not the result.
        if (n <= 0) {
            reason_ = splitter.Buffered() > 0 ? "the engine closed the stream in the middle of an event"
                                              : "the engine closed the stream";
            return StreamEnd::EngineClosed;
        }
        bool last = false;
        if (chunked) {
            decoded.clear();
            std::size_t used = 0;
            const ChunkedDecoder::Result result = decoder.Feed(buffer, static_cast<std::size_t>(n), decoded, used);
            splitter.Append(decoded.data(), decoded.size());
            if (result == ChunkedDecoder::Result::Broken) {
                // The events that came whole before the break still count.
                if (Deliver(splitter, end)) return end;
                // Reached only if the whole events did not end the stream themselves; a stop by
                // the handler therefore takes precedence over the broken chunk.
                reason_ = "broken chunked stream: " + decoder.Error();
                return StreamEnd::BrokenEvent;
            }
            last = result == ChunkedDecoder::Result::Done;
        } else {
            splitter.Append(buffer, static_cast<std::size_t>(n));
        }
        // Comes before the test of last, so events that arrive in the same block as the final
        // chunk are still handed out.
        if (Deliver(splitter, end)) return end;
        if (last) {
            reason_ = "the engine ended the stream";
            return StreamEnd::EngineClosed;
        }
    }
}

// Log level of the closing line: a stop is routine and stays at debug, while bad data, timeouts
// and refusals are warnings.
Poco::Message::Priority PriorityOf(StreamEnd end)
{
    switch (end) {
    case StreamEnd::Stopped:
        return Poco::Message::PRIO_DEBUG;
    case StreamEnd::EngineClosed:
    case StreamEnd::ConnectFailed:
        return Poco::Message::PRIO_INFORMATION;
    case StreamEnd::BrokenEvent:
    case StreamEnd::TimedOut:
    case StreamEnd::HttpError:
        break;
    }
    return Poco::Message::PRIO_WARNING;
}

// The status counts for HttpError only: 404 becomes NotFound, while 500, for example, stays
// HttpError.
DockerClient::Outcome OutcomeOf(StreamEnd end, int status)
{
    switch (end) {
    case StreamEnd::Stopped:
    case StreamEnd::EngineClosed:
        return DockerClient::Outcome::Ok;
    case StreamEnd::BrokenEvent:
        return DockerClient::Outcome::BadBody;
    case StreamEnd::ConnectFailed:
        return DockerClient::Outcome::Unreachable;
    case StreamEnd::TimedOut:
        return DockerClient::Outcome::TimedOut;
    case StreamEnd::HttpError:
        break;
    }
    return status == 404 ? DockerClient::Outcome::NotFound : DockerClient::Outcome::HttpError;
}

}  // namespace

DockerClient::StreamEnd DockerClient::StreamContainerEvents(const std::string& since, const EventHandler& onEvent,
                                                            const StopSignal& stop)
{
    return StreamContainerEvents(since, onEvent, stop, OpenHandler());
}

DockerClient::StreamEnd DockerClient::StreamContainerEvents(const std::string& since, const EventHandler& onEvent,
                                                            const StopSignal& stop, const OpenHandler& onOpen)
{
    // Refers to this client's socket path and to the arguments, all of which outlive the local
    // stream.
    EventStream stream(socketPath_, onEvent, onOpen, stop);
    StreamEnd end = StreamEnd::EngineClosed;
    std::string reason;
    try {
        end = stream.Run(EventsTarget(since));
        reason = stream.Reason();
    } catch (...) {
        // Catches what Run does not turn into an end itself, such as a failed allocation.
        // Exceptions of the caller's handlers do not come this way, as the stream stores them.
        end = StreamEnd::EngineClosed;
        reason = "unexpected error";
    }
    // The connection is already closed here, because the exchange was local to Run. When this
    // throws, neither the last outcome nor the log line is written.
    if (stream.HandlerError()) std::rethrow_exception(stream.HandlerError());
    SetLastOutcome(OutcomeOf(end, stream.Status()), stream.Status());
    SdkLog::WriteLazy(PriorityOf(end), [&] {
        return std::string("docker event stream on ") + socketPath_ + " ended (" + StreamEndName(end) + ")" +
               (reason.empty() ? std::string() : ": " + reason);
    });
    return end;
}

// Gives an event's time in the form that StreamContainerEvents takes as since, so a caller can
// resume from it. Nanoseconds are preferred, with whole seconds as the fallback.
std::string DockerClient::EventSince(const Json::Value& event)
{
    if (!event.isObject()) return std::string();
    const Json::Value* nanos = event.find("timeNano", "timeNano" + 8);
    // A missing, non-integer or negative value falls through to the seconds.
    if (nanos != nullptr && nanos->isInt64() && nanos->asInt64() >= 0) {
        const std::int64_t value = nanos->asInt64();
        std::string fraction = std::to_string(value % kNanosPerSecond);
        // Pads the fraction to nine digits: 1700000000000000005 leaves 5, which becomes
        // "1700000000.000000005" and not ".5". The remainder is below 1000000000, so it has at
        // most nine digits and the count cannot wrap.
        fraction.insert(0, 9 - fraction.size(), '0');
        return std::to_string(value / kNanosPerSecond) + "." + fraction;
    }
    const Json::Value* seconds = event.find("time", "time" + 4);
    if (seconds != nullptr && seconds->isInt64() && seconds->asInt64() >= 0) {
        return std::to_string(seconds->asInt64());
    }
    // No usable time: passed on as since, the empty string makes EventsTarget omit the parameter.
    return std::string();
}

// Returns string literals, so the pointer stays valid and must not be freed.
const char* DockerClient::StreamEndName(StreamEnd end)
{
    switch (end) {
    case StreamEnd::Stopped:
        return "stopped";
    case StreamEnd::EngineClosed:
        return "engine closed";
    case StreamEnd::BrokenEvent:
        return "broken event";
    case StreamEnd::ConnectFailed:
        return "connect failed";
    case StreamEnd::TimedOut:
        return "timed out";
    case StreamEnd::HttpError:
        break;
    }
    return "http error";
}

}  // namespace SDK
