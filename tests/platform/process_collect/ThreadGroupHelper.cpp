// A program for the thread-group tests of the process collection. Its
// standard input paces it (see each mode); it exits 2 on a bad mode.
//
//   main-exits N    starts N threads that wait for the end of input, then
//                   ends its main thread alone (pthread_exit): the process
//                   lives on until the input ends.
//   main-exits-on-line N
//                   waits for a line of input alone, then does as
//                   main-exits: the process is first seen whole.
//   exec-from-thread N
//                   starts N idle threads and one that, after a first line
//                   of input, executes "/bin/sh -c 'read line'" (which then
//                   waits for one more line or the end of input).
//   group-exits N   starts N threads that wait for ever; after a line of
//                   input (or its end) the main thread exits the whole
//                   process.
//   rename N        starts N threads that wait for ever; after a line of
//                   input a new thread renames itself
//                   "thread-name", then the main thread renames itself
//                   "main-name" (prctl), and waits for the end of input.

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void* WaitForEndOfInput(void*)
{
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    return nullptr;
}

void* WaitForEver(void*)
{
    for (;;) {
        pause();
    }
    return nullptr;
}

void* ExecAfterALine(void*)
{
    char byte = 0;
    while (read(0, &byte, 1) > 0 && byte != '\n') {
    }
    execl("/bin/sh", "sh", "-c", "read line", static_cast<char*>(nullptr));
    _exit(127);
}

void* RenameItself(void*)
{
    prctl(PR_SET_NAME, "thread-name", 0, 0, 0);
    return nullptr;
}

bool StartThreads(int count, void* (*body)(void*))
{
    for (int i = 0; i < count; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, body, nullptr) != 0) {
            return false;
        }
        pthread_detach(thread);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        return 2;
    }
    const std::string mode = argv[1];
    const int threads = std::atoi(argv[2]);
    if (mode == "main-exits-on-line") {
        char byte = 0;
        while (read(0, &byte, 1) > 0 && byte != '\n') {
        }
        if (!StartThreads(threads, WaitForEndOfInput)) {
            return 1;
        }
        pthread_exit(nullptr);
    }
    if (mode == "main-exits") {
        if (!StartThreads(threads, WaitForEndOfInput)) {
            return 1;
        }
        pthread_exit(nullptr);
    }
    if (mode == "exec-from-thread") {
        if (!StartThreads(threads, WaitForEver) || !StartThreads(1, ExecAfterALine)) {
            return 1;
        }
        WaitForEver(nullptr);
    }
    if (mode == "group-exits") {
        if (!StartThreads(threads, WaitForEver)) {
            return 1;
        }
        char byte = 0;
        while (read(0, &byte, 1) > 0 && byte != '\n') {
        }
        std::exit(0);
    }
    if (mode == "rename") {
        if (!StartThreads(threads, WaitForEver)) {
            return 1;
        }
        char byte = 0;
        while (read(0, &byte, 1) > 0 && byte != '\n') {
        }
        pthread_t thread;
        if (pthread_create(&thread, nullptr, RenameItself, nullptr) != 0 || pthread_join(thread, nullptr) != 0) {
            return 1;
        }
        prctl(PR_SET_NAME, "main-name", 0, 0, 0);
        WaitForEndOfInput(nullptr);
        return 0;
    }
    return 2;
}
