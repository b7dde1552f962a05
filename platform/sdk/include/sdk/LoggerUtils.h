#pragma once

#include <string>

namespace Poco {
class Logger;
}

namespace SDK {

// The agent's registry of module loggers.
class LoggerUtils {
public:
    static LoggerUtils& GetInstance();
    // The existing logger of that name; with create false, null when there is
    // none (nothing is created); with create true it is created when missing.
    Poco::Logger* GetModuleLogger(const std::string& name, bool create);

private:
    LoggerUtils() = default;
};

}  // namespace SDK
