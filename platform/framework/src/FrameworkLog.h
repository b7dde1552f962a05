#pragma once

#include <Poco/Logger.h>

namespace Framework {

// The framework's own logger, "framework". Every source of the library logs
// through it, so the name and its level are set in one place.
class FrameworkLog {
public:
    static constexpr const char* kLoggerName = "framework";

    // The logger; never fails (POCO creates it on first use).
    static Poco::Logger& Get();
};

}  // namespace Framework
