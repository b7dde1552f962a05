#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/timestamp.pb.h>
#include <grpcpp/grpcpp.h>

#include "ContainerdCallResult.h"

// The gRPC side of the client, seen only by the client's own sources: the
// channel to containerd's socket and what every call does the same way.
namespace Containerd {

class Channel {
public:
    explicit Channel(const std::string& socketPath);

    const std::shared_ptr<grpc::Channel>& Get() const { return channel_; }
    const std::string& SocketPath() const { return socketPath_; }

    // A context for one call in namespace ns (carried in the metadata
    // "containerd-namespace"; empty sends none) ending after deadline.
    static void Prepare(grpc::ClientContext& context, const std::string& ns, std::chrono::milliseconds deadline);
    // The result of a finished call; a failure logs one warning that names
    // the call and the socket.
    CallResult Result(const grpc::Status& status, const char* call) const;
    // A failure to read an answer that gRPC delivered.
    CallResult Unreadable(const char* call, const std::string& why) const;

    // A protobuf time as nanoseconds since the epoch; 0 for a time at or
    // before the epoch (containerd sends Go's zero time, year 1, for "none")
    // or one beyond what 64 bits of nanoseconds hold.
    static int64_t Nanos(const google::protobuf::Timestamp& time);

    // The largest answer taken (containerd's own limit).
    static constexpr int kMaxMessageBytes = 16 * 1024 * 1024;

private:
    std::string socketPath_;
    std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace Containerd
