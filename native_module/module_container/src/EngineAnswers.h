#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Engine {

struct ContainerInfo;

// What an engine answered for one notice of its event stream, asked on the
// stream's own thread before the notice was queued, so that the collection
// task only applies it (and a slow or hung engine never holds up that task).
struct EngineAnswers {
    // A stream that opened: the engine's list came (false: it could not be
    // asked; nothing below is then known).
    bool listed = false;
    // The ids it runs, each once, in its order.
    std::vector<std::string> running;
    // Cached keys of this engine it did not list: those it has stopped and
    // those it no longer knows.
    std::vector<std::string> stopped;
    std::vector<std::string> gone;
    // Containers that were cached when asked, inspected anew (for a start
    // or rename event: that one container; for a stream that opened: the
    // listed ones): the engine's record as inspected, not yet completed;
    // null when the inspection failed. A container missing here was not
    // asked.
    std::map<std::string, std::shared_ptr<ContainerInfo>> inspected;
    // The parents the modes of those records name that were not cached,
    // fetched with them (ContainerCache::FetchParents), by reference.
    std::map<std::string, std::shared_ptr<ContainerInfo>> parents;
    // The stop came while asking: what is here is partial.
    bool cancelled = false;
};

}  // namespace Engine
