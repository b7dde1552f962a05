#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "process_collect/ProcsMessage.h"

namespace Engine {

// Builds the process record of one process from /proc. Null when the process
// has vanished or its entry cannot be read.
//
// Every file is opened relative to one open handle on /proc/<pid>, so a record
// never mixes two processes that happen to share a recycled pid: once the
// process is gone, reads through that handle fail and the result is null.
class ProcessReader {
public:
    static std::shared_ptr<ProcsMessage::procInfo> Read(int pid);

    // The fields of /proc/<pid>/stat that the record needs.
    struct StatFields {
        std::string comm;        // between the first '(' and the last ')'
        char state = 0;          // field 3
        int32_t ppid = 0;        // field 4
        uint64_t startTime = 0;  // field 22, clock ticks since boot
    };
    // Parses a stat line. The command name may hold blanks and parentheses,
    // so the numbered fields are counted from the last ')'. False when the
    // line is malformed (missing parentheses, too few or non-numeric fields).
    static bool ParseStat(const std::string& text, StatFields& fields);

    // The NUL-separated argument block of /proc/<pid>/cmdline as one line:
    // NULs become blanks, trailing blanks are dropped.
    static std::string JoinCmdline(const std::string& raw);

    // The ids of every thread-group leader now listed in /proc, ascending.
    static std::vector<int> ListPids();

    // At most this many bytes of a command line are kept.
    static constexpr std::size_t kCmdlineLimit = 4096;
};

}  // namespace Engine
