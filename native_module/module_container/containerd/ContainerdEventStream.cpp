/*
 * Holds one gRPC subscription to containerd and passes each envelope to the caller's handler as an
 * Event. Run publishes its call context under mutex_, subscribes, reports the opening and then
 * blocks in Read until the stream ends; Cancel uses the published context to break that read from
 * another thread. Payloads are decoded by topic, and one that cannot be read becomes an event
 * marked undecoded, so a single bad message does not end the stream.
 */
#include "ContainerdEventStream.h"

#include "ContainerdChannel.h"
#include "ContainerdClient.h"
#include "ModuleLog.h"
#include "github.com/containerd/containerd/api/events/container.pb.h"
#include "github.com/containerd/containerd/api/events/task.pb.h"
#include "github.com/containerd/containerd/api/services/events/v1/events.grpc.pb.h"

namespace Containerd {

namespace {

namespace events = ::containerd::events;
namespace service = ::containerd::services::events::v1;

// Reads payload as message M and copies what the event needs; false when the
// bytes are not one.
template <typename M, typename Copy>
bool Read(const std::string& payload, Event& event, Copy copy)
{
    M message;
    if (!message.ParseFromString(payload)) {
        return false;
    }
    copy(message, event);
    return true;
}

// False means only that the bytes of a known topic did not parse. An unlisted topic is a success
// that leaves the payload's fields at their defaults.
bool DecodePayload(const std::string& topic, const std::string& payload, Event& event)
{
    if (topic == "/containers/create") {
        return Read<events::ContainerCreate>(payload, event, [](const auto& m, Event& e) { e.containerId = m.id(); });
    }
    if (topic == "/containers/update") {
        return Read<events::ContainerUpdate>(payload, event, [](const auto& m, Event& e) { e.containerId = m.id(); });
    }
    if (topic == "/containers/delete") {
        return Read<events::ContainerDelete>(payload, event, [](const auto& m, Event& e) { e.containerId = m.id(); });
    }
    if (topic == "/tasks/create") {
        return Read<events::TaskCreate>(payload, event, [](const auto& m, Event& e) {
            e.containerId = m.container_id();
            e.pid = static_cast<int>(m.pid());
        });
    }
    if (topic == "/tasks/start") {
        return Read<events::TaskStart>(payload, event, [](const auto& m, Event& e) {
            e.containerId = m.container_id();
            e.pid = static_cast<int>(m.pid());
        });
    }
    if (topic == "/tasks/exit") {
        return Read<events::TaskExit>(payload, event, [](const auto& m, Event& e) {
            e.containerId = m.container_id();
            // For an exec this is the exec's own id, for the main process the container's id; the
            // engine tells a container's death from an exec's end by comparing it with
            // containerId.
            e.processId = m.id();
            e.pid = static_cast<int>(m.pid());
            e.exitStatus = m.exit_status();
        });
    }
    if (topic == "/tasks/delete") {
        return Read<events::TaskDelete>(payload, event, [](const auto& m, Event& e) {
            e.containerId = m.container_id();
            e.processId = m.id();
            e.pid = static_cast<int>(m.pid());
            e.exitStatus = m.exit_status();
        });
    }
    if (topic == "/tasks/paused" || topic == "/tasks/resumed" || topic == "/tasks/oom") {
        // The three messages carry the container id in the same field, so one message type reads
        // them all.
        return Read<events::TaskPaused>(payload, event,
                                        [](const auto& m, Event& e) { e.containerId = m.container_id(); });
    }
    return true;
}

}  // namespace

// The operator ~= matches a regular expression, and containerd delivers an event that matches
// either filter.
const char* const EventStream::kTopicFilters[2] = {"topic~=\"/tasks/\"", "topic~=\"/containers/\""};

Event DecodeEvent(const std::string& ns, const std::string& topic, int64_t timestampNanos, const std::string& payload)
{
    Event event;
    event.ns = ns;
    event.topic = topic;
    event.timestampNanos = timestampNanos;
    if (!DecodePayload(topic, payload, event)) {
        // Starts over from an empty event so that nothing of a failed decode remains. The empty
        // containerId then keeps the engine from acting on it.
        event = Event();
        event.ns = ns;
        event.topic = topic;
        event.timestampNanos = timestampNanos;
        event.undecoded = true;
    }
    return event;
}

EventStream::EventStream(const Client& client) : channel_(client.SharedChannel())
{
}

EventStream::~EventStream() = default;

CallResult EventStream::Run(const Handler& onEvent, const OpenHandler& onOpen)
{
    // A gRPC context serves one call only, so each Run makes its own.
    grpc::ClientContext context;
    {
        // The check and the publishing share one lock: a Cancel either came before and is seen
        // here, or comes later and finds running_ set. With two separate locks, a Cancel in
        // between would be missed by both sides.
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_) {
            return CallResult::Success();
        }
        running_ = &context;
    }
    service::SubscribeRequest request;
    for (const char* filter : kTopicFilters) {
        request.add_filters(filter);
    }
    auto stub = service::Events::NewStub(channel_->Get());
    // The reader's constructor returns once the request was written or the
    // call failed; a channel that is ready then carries the subscription.
    auto reader = stub->Subscribe(&context, request);
    // Passing false asks for the state without starting a connection. The callback runs before the
    // first Read, so the caller learns of the opening before it gets any event. When the channel
    // is not ready the callback is skipped, and Finish below gives the reason.
    if (onOpen && channel_->Get()->GetState(false) == GRPC_CHANNEL_READY) {
        onOpen();
    }
    service::Envelope envelope;
    // Blocks until a message arrives and returns false at the end, on a failure or on a cancel;
    // Finish tells which. The handler runs between two reads, so a slow one holds up the events
    // behind it.
    while (reader->Read(&envelope)) {
        const int64_t nanos = Channel::Nanos(envelope.timestamp());
        const Event event = DecodeEvent(envelope.namespace_(), envelope.topic(), nanos, envelope.event().value());
        if (event.undecoded) {
            CONTAINER_LOG_WARNING("containerd event %s in namespace %s on %s: the payload (%s) is unreadable",
                                  event.topic, event.ns, channel_->SocketPath(), envelope.event().type_url());
        }
        onEvent(event);
    }
    // Finish gives the final status and belongs after Read has returned false.
    const grpc::Status status = reader->Finish();
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared before context goes out of scope; otherwise a later Cancel would call into a
        // destroyed object.
        running_ = nullptr;
        cancelled = cancelled_;
    }
    // Tested before the status, because a cancelled call ends with an error status that would look
    // like a lost stream.
    if (cancelled) {
        return CallResult::Success();
    }
    if (status.ok()) {
        // containerd ends a subscription only when it shuts down.
        CONTAINER_LOG_WARNING("containerd event stream on %s ended", channel_->SocketPath());
        return CallResult::Failure(CallResult::Code::Unavailable, "the event stream ended");
    }
    return channel_->Result(status, "Events.Subscribe");
}

void EventStream::Cancel()
{
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    if (running_ != nullptr) {
        // Called with the lock held: Run needs the same lock to clear running_, so the context
        // cannot be destroyed during this call.
        running_->TryCancel();
    }
}

}  // namespace Containerd
