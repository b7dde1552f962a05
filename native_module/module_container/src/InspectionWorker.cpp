/*
 * Runs blocking engine requests and posted jobs on one thread and hands their answers back through
 * two inboxes. Ask and Post append to the queue, Loop takes one request at a time, Serve runs it
 * unlocked and files a Result or Reply, and the wake callback prompts the owner to collect. A
 * container id stays outstanding until TakeResults collects its answer, so the same container
 * cannot be queued again before that. Stopping is final.
 */
#include "InspectionWorker.h"

#include <exception>
#include <utility>

#include "ModuleLog.h"

namespace Engine {

InspectionWorker::InspectionWorker(std::string engine, Fetch fetch, Wake wake)
    : engine_(std::move(engine)), fetch_(std::move(fetch)), wake_(std::move(wake))
{
}

InspectionWorker::~InspectionWorker()
{
    Stop();
}

InspectionWorker::Admission InspectionWorker::Ask(const std::string& containerId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        return Admission::Stopped;
    }
    // Tested before the queue's size, so a container already pending is reported as Pending even
    // when the queue is full.
    if (outstanding_.count(containerId) != 0) {
        return Admission::Pending;
    }
    if (queue_.size() >= kMaxQueued) {
        if (!fullLogged_) {
            fullLogged_ = true;
            CONTAINER_LOG_WARNING("%s inspections: %d requests wait already, container %s is not asked now", engine_,
                                  static_cast<int>(kMaxQueued), containerId);
        }
        return Admission::Full;
    }
    queue_.push_back(Request{containerId, Job()});
    outstanding_.insert(containerId);
    // The new thread blocks on mutex_ in Loop until this call releases it, so it finds the request
    // already queued.
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { Loop(); });
    }
    ready_.notify_one();
    return Admission::Queued;
}

InspectionWorker::Admission InspectionWorker::Post(Job job)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        return Admission::Stopped;
    }
    if (queue_.size() >= kMaxQueued) {
        return Admission::Full;
    }
    // Jobs carry no id and are counted in jobsOutstanding_ instead of outstanding_.
    queue_.push_back(Request{std::string(), std::move(job)});
    ++jobsOutstanding_;
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { Loop(); });
    }
    ready_.notify_one();
    return Admission::Queued;
}

std::vector<InspectionWorker::Result> InspectionWorker::TakeResults()
{
    std::vector<Result> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(results_);
    for (const Result& result : taken) {
        outstanding_.erase(result.containerId);
    }
    return taken;
}

std::vector<InspectionWorker::Reply> InspectionWorker::TakeReplies()
{
    std::vector<Reply> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(replies_);
    // Jobs that gave an empty reply were already subtracted in Serve, so only collected replies
    // count here.
    jobsOutstanding_ -= taken.size();
    return taken;
}

std::size_t InspectionWorker::Outstanding() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outstanding_.size() + jobsOutstanding_;
}

bool InspectionWorker::IsPending(const std::string& containerId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outstanding_.count(containerId) != 0;
}

void InspectionWorker::Stop()
{
    {
        // The lock is released before the join; the worker needs it to leave Loop, and holding it
        // would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    stop_.Stop();
    ready_.notify_all();
    // A thread cannot join itself, so a call made on the worker's thread, such as from the wake
    // callback, only signals the stop.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

void InspectionWorker::Loop()
{
    // Every engine request of this thread ends when the worker is stopped.
    SDK::DockerClient::SetThreadStopSignal(&stop_);
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            break;
        }
        Request request = std::move(queue_.front());
        queue_.pop_front();
        if (queue_.empty()) {
            fullLogged_ = false;
        }
        Serve(request, lock);
        if (stopping_) {
            break;
        }
        // The callback runs unlocked so that it may call methods that take mutex_, such as
        // TakeResults.
        lock.unlock();
        if (wake_) {
            wake_();
        }
        lock.lock();
    }
    lock.unlock();
    // The thread's signal pointer refers to a member of this worker, so it is cleared before the
    // thread ends.
    SDK::DockerClient::SetThreadStopSignal(nullptr);
}

void InspectionWorker::Serve(Request& request, std::unique_lock<std::mutex>& lock)
{
    lock.unlock();
    Result result;
    Reply reply;
    try {
        if (request.job) {
            reply = request.job();
        } else {
            result = fetch_(request.containerId);
        }
    } catch (const std::exception& e) {
        CONTAINER_LOG_WARNING("%s request for %s failed: %s", engine_,
                              std::string(request.job ? "a job" : request.containerId), std::string(e.what()));
        // Anything half done is discarded: a fetch reports BadBody without a record, and a job
        // counts as finished with no reply.
        result = Result();
        result.outcome = SDK::DockerClient::Outcome::BadBody;
        reply = Reply();
    }
    // Set here for failures too, since TakeResults needs the id to release the container.
    result.containerId = request.containerId;
    lock.lock();
    if (stopping_) {
        return;
    }
    if (!request.job) {
        results_.push_back(std::move(result));
    } else if (reply) {
        replies_.push_back(std::move(reply));
    } else {
        // Nothing to apply: the job is done as soon as it ran.
        --jobsOutstanding_;
    }
}

}  // namespace Engine
