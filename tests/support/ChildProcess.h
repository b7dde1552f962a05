#pragma once

#include <string>
#include <vector>

namespace TestSupport {

// The environment of this process as NAME=VALUE entries, without the
// variable name (for instance DOCKER_HOST, so that a child gets the engine
// the test chooses for it).
std::vector<std::string> EnvironmentWithout(const std::string& name);

// Runs argv[0] (searched on PATH when it holds no "/") with its arguments and
// the environment env, without a shell, and waits for it. Its stdin is
// /dev/null; its stdout is captured into output when output is not null;
// its stderr is kept, or dropped when quiet. The exit status; 128 plus the
// signal when a signal ended it; 127 when the program could not be executed;
// -1 when no process could be made.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* output,
               bool quiet = false);
// The same with this process's own environment.
int RunProgram(const std::vector<std::string>& argv, std::string* output, bool quiet = false);

// A process id that belonged to a process which has ended and been reaped.
int DeadPid();

}  // namespace TestSupport
