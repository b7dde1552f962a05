#pragma once

#include <mutex>
#include <ostream>
#include <string>

namespace Agent {

// Writes whole lines to one stream from any thread: one lock around each line
// and a flush after it, so lines from different tasks never interleave and a
// reader of a pipe sees each line as soon as it is made.
class LineWriter {
public:
    explicit LineWriter(std::ostream& out);
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void Write(const std::string& line);

private:
    std::mutex mutex_;
    std::ostream& out_;
};

}  // namespace Agent
