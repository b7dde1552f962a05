/*
 * Swaps a recording channel in for a named logger's own, so during a capture messages are kept in
 * memory and do not reach the former channel. Logging threads append and readers copy under one
 * mutex, so a test can look while others log. Captures of the same logger must end in reverse
 * order of creation, or the wrong channel is left in place.
 */
#include "LogCapture.h"

#include <utility>

#include <Poco/Logger.h>

namespace TestSupport {

class LogCapture::Recorder : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override
    {
        Entry entry{msg.getSource(), msg.getText(), msg.getPriority(), msg.getSourceFile() ? msg.getSourceFile() : "",
                    msg.getSourceLine()};
        std::function<void(const Entry&)> call;
        {
            std::lock_guard<std::mutex> lock(mutex);
            entries.push_back(entry);
            // Copied under the lock but called after its release: the mutex is not recursive, so a
            // hook that calls Entries or Count would otherwise deadlock.
            call = hook;
        }
        if (call) {
            call(entry);
        }
    }

    mutable std::mutex mutex;
    std::vector<Entry> entries;
    std::function<void(const Entry&)> hook;
};

LogCapture::LogCapture(const std::string& loggerName, int level) : name_(loggerName), recorder_(new Recorder)
{
    Poco::Logger& logger = Poco::Logger::get(name_);
    previousChannel_ = logger.getChannel();
    previousLevel_ = logger.getLevel();
    logger.setChannel(recorder_);
    logger.setLevel(level);
}

LogCapture::~LogCapture()
{
    Poco::Logger& logger = Poco::Logger::get(name_);
    logger.setChannel(previousChannel_);
    logger.setLevel(previousLevel_);
}

std::vector<LogCapture::Entry> LogCapture::Entries() const
{
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    return recorder_->entries;
}

std::vector<std::string> LogCapture::Texts() const
{
    std::vector<std::string> texts;
    for (const auto& entry : Entries()) {
        texts.push_back(entry.text);
    }
    return texts;
}

int LogCapture::Count(const std::string& fragment) const
{
    int count = 0;
    for (const auto& entry : Entries()) {
        if (entry.text.find(fragment) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

void LogCapture::OnEntry(std::function<void(const Entry&)> hook)
{
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    // A thread that has already copied the old hook may still call it after this returns, so
    // whatever a hook captures must outlive such a call.
    recorder_->hook = std::move(hook);
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    recorder_->entries.clear();
}

}  // namespace TestSupport
