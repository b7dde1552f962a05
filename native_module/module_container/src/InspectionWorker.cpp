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
    queue_.push_back(containerId);
    outstanding_.insert(containerId);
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

std::size_t InspectionWorker::Outstanding() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outstanding_.size();
}

bool InspectionWorker::IsPending(const std::string& containerId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outstanding_.count(containerId) != 0;
}

void InspectionWorker::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    stop_.Stop();
    ready_.notify_all();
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
        const std::string containerId = std::move(queue_.front());
        queue_.pop_front();
        if (queue_.empty()) {
            fullLogged_ = false;
        }
        lock.unlock();
        Result result;
        try {
            result = fetch_(containerId);
        } catch (const std::exception& e) {
            CONTAINER_LOG_WARNING("%s inspection of container %s failed: %s", engine_, containerId,
                                  std::string(e.what()));
            result = Result();
            result.outcome = SDK::DockerClient::Outcome::BadBody;
        }
        result.containerId = containerId;
        lock.lock();
        if (stopping_) {
            break;
        }
        results_.push_back(std::move(result));
        lock.unlock();
        if (wake_) {
            wake_();
        }
        lock.lock();
    }
    lock.unlock();
    SDK::DockerClient::SetThreadStopSignal(nullptr);
}

}  // namespace Engine
