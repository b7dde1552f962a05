#include "QueryChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <Poco/Logger.h>

#include "AgentModule.h"
#include "LineWriter.h"

namespace Agent {

namespace {

constexpr std::size_t kReadChunk = 4096;

Poco::Logger& Log()
{
    return Poco::Logger::get(AgentModule::kLoggerName);
}

}  // namespace

QueryChannel::QueryChannel(int input, std::shared_ptr<LineWriter> writer) : input_(input), writer_(std::move(writer))
{
}

QueryChannel::~QueryChannel()
{
    Stop();
}

bool QueryChannel::Start()
{
    if (reader_.joinable() || !writer_) {
        return false;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        Log().error(std::string("query channel not started: cannot make its stop pipe: ") + std::strerror(errno));
        return false;
    }
    stopRead_ = fds[0];
    stopWrite_ = fds[1];
    try {
        reader_ = std::thread([this] { Read(); });
    } catch (const std::system_error& e) {
        Log().error(std::string("query channel not started: ") + e.what());
        close(stopRead_);
        close(stopWrite_);
        stopRead_ = stopWrite_ = -1;
        return false;
    }
    return true;
}

void QueryChannel::Stop()
{
    if (!reader_.joinable()) {
        return;
    }
    // A query waiting for the module to be ready gives up at once.
    answers_.CancelWaits();
    const char byte = 1;
    // The pipe is empty and private, so the write cannot block; a reader that
    // has ended already never reads it.
    while (write(stopWrite_, &byte, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
    close(stopRead_);
    close(stopWrite_);
    stopRead_ = stopWrite_ = -1;
}

void QueryChannel::Read()
{
    // Named like the task threads, so that it is told apart in top -H.
    pthread_setname_np(pthread_self(), "query_channel");
    char chunk[kReadChunk];
    for (;;) {
        pollfd fds[2] = {{input_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
        // No time-out: the thread sleeps until a query or the stop comes.
        const int ready = poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            Log().error(std::string("query channel: poll failed: ") + std::strerror(errno));
            break;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if (fds[0].revents == 0) {
            continue;
        }
        if ((fds[0].revents & POLLNVAL) != 0) {
            Log().warning("query channel: standard input is closed");
            break;
        }
        const ssize_t got = read(input_, chunk, sizeof(chunk));
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            Log().warning(std::string("query channel: cannot read standard input: ") + std::strerror(errno));
            break;
        }
        if (got == 0) {
            // A last line without its line break is a query all the same.
            if (!pending_.empty() && !skipping_) {
                AnswerOne(pending_);
            }
            pending_.clear();
            Log().information("query channel: end of input; the agent runs on");
            break;
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
        AnswerComplete();
    }
    inputEnded_ = true;
}

void QueryChannel::AnswerComplete()
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = pending_.find('\n', start);
        if (end == std::string::npos) {
            break;
        }
        if (skipping_) {
            skipping_ = false;
        } else {
            AnswerOne(pending_.substr(start, end - start));
        }
        start = end + 1;
    }
    pending_.erase(0, start);
    if (!skipping_ && pending_.size() > QueryAnswers::kMaxLineBytes) {
        // Answered now, so that a line without end costs bounded memory.
        AnswerOne(pending_);
        skipping_ = true;
    }
    if (skipping_) {
        pending_.clear();
    }
}

void QueryChannel::AnswerOne(const std::string& line)
{
    std::string query = line;
    if (!query.empty() && query.back() == '\r') {
        query.pop_back();
    }
    writer_->Write(answers_.AnswerLine(query));
}

}  // namespace Agent
