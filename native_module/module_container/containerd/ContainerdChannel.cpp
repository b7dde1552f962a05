/*
 * Opens the gRPC channel to one Unix socket and gives the calls made over it a common start and
 * end. A caller passes its context to Prepare before the call and the finished status to Result
 * afterwards, which maps it to a CallResult and logs failures. Unreadable covers the case where
 * gRPC succeeded but the content cannot be used.
 */
#include "ContainerdChannel.h"

#include <limits>

#include "ModuleLog.h"

namespace Containerd {

namespace {

CallResult::Code CodeOf(grpc::StatusCode code)
{
    switch (code) {
    case grpc::StatusCode::OK:
        return CallResult::Code::Ok;
    case grpc::StatusCode::NOT_FOUND:
        return CallResult::Code::NotFound;
    case grpc::StatusCode::UNAVAILABLE:
        return CallResult::Code::Unavailable;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
        return CallResult::Code::DeadlineExceeded;
    // Other gRPC codes, such as PERMISSION_DENIED or CANCELLED, fold into Failed; the original
    // number survives only in the log line of Result.
    default:
        return CallResult::Code::Failed;
    }
}

}  // namespace

Channel::Channel(const std::string& socketPath) : socketPath_(socketPath)
{
    grpc::ChannelArguments arguments;
    arguments.SetMaxReceiveMessageSize(kMaxMessageBytes);
    // A restarted containerd must be found again soon, not after gRPC's
    // default reconnect back-off of up to two minutes; the engine's own
    // back-off paces the attempts.
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    channel_ = grpc::CreateCustomChannel("unix:" + socketPath, grpc::InsecureChannelCredentials(), arguments);
}

void Channel::Prepare(grpc::ClientContext& context, const std::string& ns, std::chrono::milliseconds deadline)
{
    // The deadline is a fixed point in time counted from here, so it also bounds a whole stream
    // and not each message of it.
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    if (!ns.empty()) {
        context.AddMetadata("containerd-namespace", ns);
    }
}

CallResult Channel::Result(const grpc::Status& status, const char* call) const
{
    const CallResult::Code code = CodeOf(status.error_code());
    if (code == CallResult::Code::Ok) {
        return CallResult::Success();
    }
    // A container or task that is gone is an answer, not a fault of the engine.
    if (code == CallResult::Code::NotFound) {
        CONTAINER_LOG_DEBUG("containerd %s on %s: not found (%s)", std::string(call), socketPath_,
                            status.error_message());
    } else {
        CONTAINER_LOG_WARNING("containerd %s on %s failed: %s (gRPC code %d)", std::string(call), socketPath_,
                              status.error_message(), static_cast<int>(status.error_code()));
    }
    return CallResult::Failure(code, status.error_message());
}

int64_t Channel::Nanos(const google::protobuf::Timestamp& time)
{
    constexpr int64_t kNanosPerSecond = 1000000000;
    // One second below the quotient leaves room for the nanos: 9223372036 - 1 = 9223372035, and
    // that many seconds plus 999999999 ns still fits in int64_t.
    constexpr int64_t kLastSecond = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
    if (time.seconds() <= 0 || time.seconds() > kLastSecond) {
        return 0;
    }
    return time.seconds() * kNanosPerSecond + time.nanos();
}

CallResult Channel::Unreadable(const char* call, const std::string& why) const
{
    CONTAINER_LOG_WARNING("containerd %s on %s: unreadable answer: %s", std::string(call), socketPath_, why);
    return CallResult::Failure(CallResult::Code::Failed, why);
}

}  // namespace Containerd
