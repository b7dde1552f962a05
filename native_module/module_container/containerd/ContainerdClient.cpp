/*
 * Wraps containerd's gRPC services in blocking calls that return plain structs. Each call prepares
 * its own context with the shared deadline, runs over the one channel, and lets Channel::Result
 * turn the status into a CallResult. CopyContainer and CopyTask convert the protobuf messages, so
 * no gRPC type reaches the caller. An out parameter is written only after success, so a failed
 * call leaves the caller's earlier value in place.
 */
#include "ContainerdClient.h"

#include <utility>

#include "ContainerdChannel.h"
#include "github.com/containerd/containerd/api/services/containers/v1/containers.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/images/v1/images.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/namespaces/v1/namespace.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/tasks/v1/tasks.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/version/v1/version.grpc.pb.h"

namespace Containerd {

namespace {

namespace containers = ::containerd::services::containers::v1;
namespace images = ::containerd::services::images::v1;
namespace namespaces = ::containerd::services::namespaces::v1;
namespace tasks = ::containerd::services::tasks::v1;
namespace version = ::containerd::services::version::v1;

Container CopyContainer(const std::string& ns, const containers::Container& from)
{
    Container to;
    // The namespace comes from the caller's request, not from the message, and later tells users
    // of the struct where the container was found.
    to.ns = ns;
    to.id = from.id();
    to.labels.insert(from.labels().begin(), from.labels().end());
    to.image = from.image();
    to.runtime = from.runtime().name();
    to.snapshotter = from.snapshotter();
    to.snapshotKey = from.snapshot_key();
    // These are the raw bytes inside the protobuf Any, not parsed here; a container without a spec
    // gives an empty string.
    to.specJson = from.spec().value();
    to.createdAtNanos = Channel::Nanos(from.created_at());
    return to;
}

Task CopyTask(const ::containerd::v1::types::Process& from)
{
    Task to;
    // The id of the process stands in when the message leaves container_id empty, so that the task
    // can still be matched to its container.
    to.containerId = from.container_id().empty() ? from.id() : from.container_id();
    to.pid = static_cast<int>(from.pid());
    const int status = static_cast<int>(from.status());
    // A protobuf enum may carry numbers this build does not know. Values below 0 or above Pausing
    // become Unknown instead of being cast to a TaskStatus without a name.
    to.status = status >= 0 && status <= static_cast<int>(TaskStatus::Pausing) ? static_cast<TaskStatus>(status)
                                                                               : TaskStatus::Unknown;
    to.exitStatus = from.exit_status();
    to.exitedAtNanos = Channel::Nanos(from.exited_at());
    return to;
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options))
{
    // Reads the path from options_, since the parameter has already been moved from.
    channel_ = std::make_shared<Channel>(options_.socketPath);
}

Client::~Client() = default;

CallResult Client::GetVersion(Version& out) const
{
    grpc::ClientContext context;
    Channel::Prepare(context, "", options_.deadline);
    version::VersionResponse answer;
    // The temporary stub lives until the end of the full expression, which is long enough because
    // the call blocks until answer is filled.
    const CallResult result =
        channel_->Result(version::Version::NewStub(channel_->Get())->Version(&context, {}, &answer), "Version");
    if (result.Ok()) {
        out = Version{answer.version(), answer.revision()};
    }
    return result;
}

CallResult Client::ListNamespaces(std::vector<std::string>& out) const
{
    grpc::ClientContext context;
    Channel::Prepare(context, "", options_.deadline);
    namespaces::ListNamespacesResponse answer;
    const CallResult result = channel_->Result(
        namespaces::Namespaces::NewStub(channel_->Get())->List(&context, {}, &answer), "Namespaces.List");
    if (result.Ok()) {
        // Cleared only once the answer is good, so a failed call does not empty the caller's list.
        out.clear();
        for (const auto& entry : answer.namespaces()) {
            out.push_back(entry.name());
        }
    }
    return result;
}

CallResult Client::ListContainers(const std::string& ns, std::vector<Container>& out) const
{
    grpc::ClientContext context;
    Channel::Prepare(context, ns, options_.deadline);
    // The stub is kept in a variable here because the stream is read over several statements. The
    // context is declared before the reader and so outlives it, as gRPC requires.
    auto stub = containers::Containers::NewStub(channel_->Get());
    auto reader = stub->ListStream(&context, containers::ListContainersRequest{});
    // Containers collect in a local list because a stream can break after some messages; the
    // caller gets the whole namespace or no change at all.
    std::vector<Container> listed;
    containers::ListContainerMessage message;
    while (reader->Read(&message)) {
        listed.push_back(CopyContainer(ns, message.container()));
    }
    // Read returns false both at the normal end and on an error, and only Finish tells which.
    // Without this check a cut stream would pass for a complete list.
    const CallResult result = channel_->Result(reader->Finish(), "Containers.ListStream");
    if (result.Ok()) {
        out = std::move(listed);
    }
    return result;
}

CallResult Client::GetContainer(const std::string& ns, const std::string& id, Container& out) const
{
    grpc::ClientContext context;
    Channel::Prepare(context, ns, options_.deadline);
    containers::GetContainerRequest request;
    request.set_id(id);
    containers::GetContainerResponse answer;
    const CallResult result = channel_->Result(
        containers::Containers::NewStub(channel_->Get())->Get(&context, request, &answer), "Containers.Get");
    if (result.Ok()) {
        out = CopyContainer(ns, answer.container());
    }
    return result;
}

CallResult Client::GetTask(const std::string& ns, const std::string& containerId, Task& out) const
{
    grpc::ClientContext context;
    Channel::Prepare(context, ns, options_.deadline);
    tasks::GetRequest request;
    request.set_container_id(containerId);
    tasks::GetResponse answer;
    const CallResult result =
        channel_->Result(tasks::Tasks::NewStub(channel_->Get())->Get(&context, request, &answer), "Tasks.Get");
    if (!result.Ok()) {
        return result;
    }
    // A missing process would read as protobuf defaults, giving a task with pid 0 and no container
    // id, so it is reported as Failed although gRPC said OK.
    if (!answer.has_process()) {
        return channel_->Unreadable("Tasks.Get", "the answer carries no process");
    }
    out = CopyTask(answer.process());
    return result;
}

CallResult Client::ListTasks(const std::string& ns, std::vector<Task>& out) const
{
    grpc::ClientContext context;
    Channel::Prepare(context, ns, options_.deadline);
    tasks::ListTasksResponse answer;
    // Unlike ListContainers this is a unary call: all tasks of the namespace arrive in one message
    // and must fit within Channel::kMaxMessageBytes.
    const CallResult result =
        channel_->Result(tasks::Tasks::NewStub(channel_->Get())->List(&context, {}, &answer), "Tasks.List");
    if (result.Ok()) {
        out.clear();
        for (const auto& process : answer.tasks()) {
            out.push_back(CopyTask(process));
        }
    }
    return result;
}

CallResult Client::GetImageTarget(const std::string& ns, const std::string& image, std::string& digest) const
{
    grpc::ClientContext context;
    Channel::Prepare(context, ns, options_.deadline);
    images::GetImageRequest request;
    request.set_name(image);
    images::GetImageResponse answer;
    const CallResult result =
        channel_->Result(images::Images::NewStub(channel_->Get())->Get(&context, request, &answer), "Images.Get");
    if (result.Ok()) {
        // An image without a target reads as defaults, so digest can be empty even when the result
        // is Ok.
        digest = answer.image().target().digest();
    }
    return result;
}

}  // namespace Containerd
