/*
 * Adds the newline and flushes under the lock; the stream must outlive the writer.
 */
#include "LineWriter.h"

namespace Agent {

LineWriter::LineWriter(std::ostream& out) : out_(out)
{
}

void LineWriter::Write(const std::string& line)
{
    std::lock_guard<std::mutex> guard(mutex_);
    out_ << line << '\n';
    out_.flush();
}

}  // namespace Agent
