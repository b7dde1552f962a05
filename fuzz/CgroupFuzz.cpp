// Container ids from the text of a /proc/<pid>/cgroup file.
#include <cstdint>
#include <cstdlib>

#include "FuzzInput.h"
#include "sdk/ProcessUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string id;
    const bool found = SDK::ProcessUtils::ParseContainerIdFromCgroup(FuzzInput::Text(data, size), id);
    // A found id is always a full id of 64 lower-case hex digits.
    if (found) {
        if (id.size() != 64 || id.find_first_not_of("0123456789abcdef") != std::string::npos) {
            std::abort();
        }
    } else if (!id.empty()) {
        std::abort();
    }
    return 0;
}
