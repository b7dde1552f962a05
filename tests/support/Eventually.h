#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace TestSupport {

// Polls until done() holds or a generous bound passes; true when it held.
// For waiting on real threads and processes, never for asserting speed.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace TestSupport
