#pragma once

#include <string>
#include <utility>

namespace Containerd {

// The outcome of one call to containerd. The codes are the ones a caller acts
// on differently: NotFound (the object is gone: drop it), Unavailable and
// DeadlineExceeded (the engine is down or hung: back off and retry), Failed
// (anything else: the answer could not be used).
struct CallResult {
    enum class Code { Ok, NotFound, Unavailable, DeadlineExceeded, Failed };

    Code code = Code::Ok;
    std::string message;  // gRPC's message, or what could not be read; empty when Ok

    bool Ok() const { return code == Code::Ok; }
    static CallResult Success() { return CallResult{}; }
    static CallResult Failure(Code failure, std::string why) { return CallResult{failure, std::move(why)}; }
};

}  // namespace Containerd
