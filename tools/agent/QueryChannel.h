#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "QueryAnswers.h"

namespace Agent {

class LineWriter;

// The query channel of container-agent --queries: a thread of its own reads
// one query per line from a file descriptor (standard input) and writes each
// answer as one line through the writer that --watch prints with. End of
// input ends the thread, not the agent. The thread waits in poll on the input
// and on a pipe of its own, so Stop ends it at once even while the input
// stays open and silent.
class QueryChannel {
public:
    // input: read, never closed; writer: must not be null.
    QueryChannel(int input, std::shared_ptr<LineWriter> writer);
    QueryChannel(const QueryChannel&) = delete;
    QueryChannel& operator=(const QueryChannel&) = delete;
    // Stops the thread.
    ~QueryChannel();

    // Starts the reader. False (and logged) when the stop pipe or the thread
    // cannot be made; the agent then runs without the channel.
    bool Start();
    // Ends the reader and waits for it; an answer being written is finished
    // first. Call it before the tasks stop: the reader uses the collection
    // task. Harmless when not started or already stopped.
    void Stop();
    // True once the reader has ended by itself (end of input or a read error).
    bool InputEnded() const { return inputEnded_.load(); }

private:
    void Read();
    // Answers every complete line in pending_; a line longer than the limit
    // is answered once with an error and skipped up to its line break.
    void AnswerComplete();
    void AnswerOne(const std::string& line);

    const int input_;
    std::shared_ptr<LineWriter> writer_;
    QueryAnswers answers_;
    int stopRead_ = -1;
    int stopWrite_ = -1;
    std::thread reader_;
    std::atomic<bool> inputEnded_{false};
    // Owned by the reader thread.
    std::string pending_;
    bool skipping_ = false;
};

}  // namespace Agent
