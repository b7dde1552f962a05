#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ContainerdCallResult.h"
#include "ContainerdTypes.h"

// A client of containerd's own gRPC API on its Unix socket: namespaces,
// containers, tasks, images and the version. The header names no gRPC type,
// so its users build without gRPC's headers.
namespace Containerd {

struct ClientOptions {
    std::string socketPath = "/run/containerd/containerd.sock";
    // The bound of every unary call and of each whole list (a list streams
    // its containers one message each, so a namespace of any size fits in
    // gRPC's message limit).
    std::chrono::milliseconds deadline{2000};
};

class Channel;

// Every call has the deadline of the options, and every failure is a result
// (with one warning line in the module's log naming the call, the socket and
// gRPC's message), never an exception. The object is safe to use from several
// threads at once: gRPC's channel is, and the client keeps no other state.
// The channel connects lazily and again after containerd restarts, so one
// client lives as long as its engine does.
class Client {
public:
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const ClientOptions& Options() const { return options_; }

    // containerd's version and revision.
    CallResult GetVersion(Version& out) const;
    // The names of every namespace, in containerd's order (by name).
    CallResult ListNamespaces(std::vector<std::string>& out) const;
    // Every container of namespace ns, replacing out. On a failure out holds
    // what came before it (a list cut by the deadline is incomplete).
    CallResult ListContainers(const std::string& ns, std::vector<Container>& out) const;
    // One container by id; NotFound when ns has none of that id.
    CallResult GetContainer(const std::string& ns, const std::string& id, Container& out) const;
    // The task of a container (its main process); NotFound when the
    // container has no task (made, never started, or its task deleted).
    CallResult GetTask(const std::string& ns, const std::string& containerId, Task& out) const;
    // Every task of namespace ns, replacing out.
    CallResult ListTasks(const std::string& ns, std::vector<Task>& out) const;
    // The digest of the image's target (its manifest or index, the image's
    // id in containerd); NotFound when ns has no image of that name.
    CallResult GetImageTarget(const std::string& ns, const std::string& image, std::string& digest) const;

    // The channel the event stream shares.
    const std::shared_ptr<Channel>& SharedChannel() const { return channel_; }

private:
    ClientOptions options_;
    std::shared_ptr<Channel> channel_;
};

}  // namespace Containerd
