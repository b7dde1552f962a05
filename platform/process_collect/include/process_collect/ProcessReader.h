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
    // With full false only what attribution to a container takes is read
    // (cgroup, stat, the executable link): uid stays 0 and cmdline empty.
    // threads, when given, receives the group's thread count from the same
    // stat line.
    static std::shared_ptr<ProcsMessage::procInfo> Read(int pid, bool full, uint32_t* threads = nullptr);

    // The fields of /proc/<pid>/stat that the record needs.
    struct StatFields {
        std::string comm;        // between the first '(' and the last ')'
        char state = 0;          // field 3
        int32_t ppid = 0;        // field 4
        uint32_t threads = 0;    // field 20, the threads of the group (a zombie main thread included)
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

    // One look at a thread group: who holds the pid (start time), what it
    // runs, and whether its main thread has exited.
    struct Sighting {
        int pid = 0;
        uint64_t startTime = 0;
        uint64_t program = 0;     // ProgramOf; 0 when not read or not known
        bool mainExited = false;  // the main thread is a zombie (state Z or X)
        uint32_t threads = 0;     // threads of the group, the zombie main thread included
        // The whole group has exited: only the main thread's zombie is left
        // for its parent to reap.
        bool Ended() const { return mainExited && threads <= 1; }
    };
    // Looks at /proc/<pid>/stat and, with withProgram, the executable link
    // (read first, so that a pid reused between the two reads shows as a new
    // start time rather than as another program). False when the pid is not
    // in /proc or its stat line is malformed.
    static bool Look(int pid, bool withProgram, Sighting& out);
    // Every thread group in /proc that has not ended, ascending by pid, with
    // its program. Groups that vanish while they are looked at, or cannot be
    // read, are left out. False (out undefined) when the scan cannot be
    // trusted: /proc cannot be listed, or a look failed for want of
    // resources (descriptors, memory), which would make live processes look
    // gone.
    static bool Scan(std::vector<Sighting>& out);
    // What a process runs, as a number that changes when it executes another
    // program: a digest of its executable path, or of its command name where
    // the path cannot be read (kernel threads, other users' processes without
    // privileges). Never 0, which stands for "not known".
    static uint64_t ProgramDigest(const std::string& path, const std::string& comm);
    // The program of a process as far as it tells one execution from
    // another: the digest of its executable path, or 0 ("not known") when
    // the link cannot be read (kernel threads, a process whose main thread
    // has exited). A command name alone never stands for the program: it
    // changes without an exec (prctl, a write to comm, kernel threads that
    // rename themselves).
    static uint64_t ProgramOf(const std::string& path);

    // At most this many bytes of a command line are kept.
    static constexpr std::size_t kCmdlineLimit = 4096;
};

}  // namespace Engine
