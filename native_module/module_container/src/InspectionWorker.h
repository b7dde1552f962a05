#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ContainerInfo.h"
#include "sdk/DockerClient.h"
#include "sdk/StopSignal.h"

namespace Engine {

// The thread that asks one engine for container records, so that a request
// that stalls or drips never holds up the collection task's thread. The task
// asks for a container by id; the worker fetches one record at a time, in the
// order asked, and keeps each result in its inbox for the task to take, then
// wakes the task. A request for a container already queued, under way or
// answered but not yet taken joins that one: each container has at most one
// request pending.
//
// Other work that waits on the engine (Post) runs in the same queue, in
// turn with the fetches; what it answers is a reply the owner runs on its
// own thread when it takes it (TakeReplies), so the owner alone applies it.
//
// Threads: Ask, Post, TakeResults, TakeReplies, Outstanding, IsPending and
// Stop run on the owner's thread (any thread, they are locked); fetch, jobs
// and wake run on the worker's thread. The thread starts with the first Ask
// or Post.
class InspectionWorker {
public:
    // The most requests waiting for the worker (the one under way not
    // counted); a request past it is refused (Full) and the caller keeps the
    // container on its own back-off.
    static constexpr std::size_t kMaxQueued = 64;

    // One fetched record, or how the fetch failed.
    struct Result {
        std::string containerId;
        // Complete up to what only the cache can add; null when none came.
        std::shared_ptr<ContainerInfo> record;
        // The parents record's modes name that the cache did not hold,
        // fetched with it, by the reference they are named by.
        std::map<std::string, std::shared_ptr<ContainerInfo>> parents;
        SDK::DockerClient::Outcome outcome = SDK::DockerClient::Outcome::Ok;
    };
    // Fetches the record of containerId, on the worker's thread. Its
    // requests end within milliseconds once Stop runs.
    using Fetch = std::function<Result(const std::string& containerId)>;
    // Tells the owner that a result waits in the inbox; on the worker's
    // thread, without the worker's lock.
    using Wake = std::function<void()>;
    // What a posted job answers: run by the owner, on its thread, once taken.
    using Reply = std::function<void()>;
    // Work for the worker's thread; its requests end at the stop as a
    // fetch's do. An empty reply is dropped.
    using Job = std::function<Reply()>;

    enum class Admission {
        Queued,   // the request waits for the worker
        Pending,  // a request for the container is pending already; it serves this one too
        Full,     // kMaxQueued requests wait already; nothing was queued
        Stopped,  // the worker was stopped; nothing was queued
    };

    // An idle worker for the engine named (for log lines); no thread yet.
    InspectionWorker(std::string engine, Fetch fetch, Wake wake);
    // Stops the worker.
    ~InspectionWorker();
    InspectionWorker(const InspectionWorker&) = delete;
    InspectionWorker& operator=(const InspectionWorker&) = delete;

    // Asks for the record of containerId (see Admission); a Full refusal
    // logs one warning each time the queue fills up.
    Admission Ask(const std::string& containerId);
    // Queues job behind the requests there are (Queued), under the same
    // bound (Full) and refusal after the stop (Stopped); never Pending.
    Admission Post(Job job);
    // The results that came since the last call, in the order fetched.
    std::vector<Result> TakeResults();
    // The replies of the jobs that ran since the last call, in their order.
    std::vector<Reply> TakeReplies();
    // Requests and jobs queued, under way or answered and not yet taken.
    std::size_t Outstanding() const;
    // True while a request for containerId is outstanding.
    bool IsPending(const std::string& containerId) const;
    // Ends the thread: a request under way is given up within milliseconds
    // (its engine requests end at the stop signal), queued ones are dropped.
    // Safe more than once; afterwards Ask refuses.
    void Stop();

private:
    // A fetch of containerId, or a job when job is set.
    struct Request {
        std::string containerId;
        Job job;
    };

    void Loop();
    // Runs one request on the worker's thread, lock released meanwhile, and
    // keeps its answer in the inbox (nothing once stopped).
    void Serve(Request& request, std::unique_lock<std::mutex>& lock);

    const std::string engine_;
    Fetch fetch_;
    Wake wake_;
    SDK::StopSignal stop_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    // Guarded by mutex_: the requests in order, the ids outstanding, the
    // inbox, the jobs not yet answered and taken, the replies, and whether
    // the queue's filling was said and the worker stopped.
    std::deque<Request> queue_;
    std::set<std::string> outstanding_;
    std::vector<Result> results_;
    std::size_t jobsOutstanding_ = 0;
    std::vector<Reply> replies_;
    bool fullLogged_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace Engine
