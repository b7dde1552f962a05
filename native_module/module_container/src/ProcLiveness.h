#pragma once

#include <cstdint>
#include <string>

namespace Engine {

// The /proc reads of the process table, made for its sweep and lookups:
// cheap enough to run for every entry of a large table.
namespace ProcLiveness {

// The same answer as SDK::ProcessUtils::IsSameProcessAlive (pid alive, its
// start time, field 22 of /proc/<pid>/stat, equal to startTime) with one
// open and one read into a buffer on the stack in the common case. A main
// thread that shows as ended (a zombie whose other threads may still run),
// or a line it cannot parse, is left to the SDK's full test.
bool IsSameProcessAlive(int32_t pid, uint64_t startTime);
// The command name pid has now (/proc/<pid>/comm without its line end);
// false when it cannot be read.
bool ReadComm(int32_t pid, std::string& comm);

}  // namespace ProcLiveness

}  // namespace Engine
