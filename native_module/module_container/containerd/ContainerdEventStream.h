#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ContainerdCallResult.h"
#include "ContainerdTypes.h"

namespace grpc {
class ClientContext;
}

// containerd's event stream: the topics under "/tasks/" and "/containers/" of
// every namespace, live only (containerd keeps no history to replay, so a
// caller that reconnects must reconcile from the lists).
namespace Containerd {

class Client;
class Channel;

class EventStream {
public:
    using Handler = std::function<void(const Event&)>;
    using OpenHandler = std::function<void()>;

    // Shares the client's channel; the client may go before the stream.
    explicit EventStream(const Client& client);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Subscribes and calls onEvent on the calling thread for every event, in
    // containerd's order, until the stream ends or Cancel is called. The
    // subscription has no deadline; a containerd that stops or restarts ends
    // it. Returns Ok after Cancel, else why the stream ended (Unavailable
    // when containerd went or never answered), with a log line. After
    // Cancel, every later Run returns Ok at once. One Run at a time.
    // onOpen, when given, is called on the calling thread before the first
    // event once the subscription was sent on a connected channel (one that
    // containerd answered), so that a caller may reconcile knowing that
    // whatever happens from then on comes as events; not called when the
    // subscription could not be sent.
    CallResult Run(const Handler& onEvent, const OpenHandler& onOpen = {});
    // Ends the Run under way, or the next one, promptly; safe on any thread
    // and more than once.
    void Cancel();

    // The filters of the subscription, in containerd's filter syntax.
    static const char* const kTopicFilters[2];

private:
    std::shared_ptr<Channel> channel_;
    std::mutex mutex_;
    grpc::ClientContext* running_ = nullptr;  // the Run under way, guarded by mutex_
    bool cancelled_ = false;                  // guarded by mutex_
};

// Reads one envelope's payload by its topic (the type URL carries no "/",
// so protobuf's Any cannot unpack it; the bytes are the topic's message).
// Unknown topics give the envelope's members alone.
Event DecodeEvent(const std::string& ns, const std::string& topic, int64_t timestampNanos, const std::string& payload);

}  // namespace Containerd
