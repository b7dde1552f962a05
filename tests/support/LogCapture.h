#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

namespace TestSupport {

// Records every message that reaches a named Poco logger while it exists, and
// sets that logger's level (debug by default). Restores channel and level
// afterwards.
class LogCapture {
public:
    struct Entry {
        std::string source;
        std::string text;
        Poco::Message::Priority priority;
        std::string file;
        int line;
    };

    explicit LogCapture(const std::string& loggerName = "container_module", int level = Poco::Message::PRIO_DEBUG);
    ~LogCapture();

    std::vector<Entry> Entries() const;
    std::vector<std::string> Texts() const;
    // Number of recorded messages whose text contains fragment.
    int Count(const std::string& fragment) const;
    void Clear();
    // Calls hook with every message recorded from now on, on the logging
    // thread, right after it is recorded (an empty hook ends the calls).
    void OnEntry(std::function<void(const Entry&)> hook);

private:
    class Recorder;
    std::string name_;
    Poco::AutoPtr<Recorder> recorder_;
    Poco::AutoPtr<Poco::Channel> previousChannel_;
    int previousLevel_;
};

}  // namespace TestSupport
