#pragma once

#include <memory>

#include "process_collect/ProcsMessage.h"

namespace Engine {

// Builds the process record of one process from /proc. Null when the process
// has vanished or its entry cannot be read.
class ProcessReader {
public:
    static std::shared_ptr<ProcsMessage::procInfo> Read(int pid);
};

}  // namespace Engine
