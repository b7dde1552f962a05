#pragma once

namespace Poco {
class Logger;
}

namespace Engine {

// The logger of this library, "process_collect"; every source of the library
// logs through it, so the agent's level setting for that name governs all of
// them.
namespace CollectLog {

constexpr const char* kLoggerName = "process_collect";

// The library's logger; never null (Poco creates it on first use).
Poco::Logger& Get();

}  // namespace CollectLog

}  // namespace Engine
