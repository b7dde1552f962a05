#pragma once

// A Docker client for the benchmarks that answers every inspection from the
// documents it was given, without any transport and without recording the
// requests, so that a loop of millions of inspections costs only the copies
// a real client's answers cost too.
#include <string>
#include <utility>

#include <json/value.h>

#include "sdk/DockerClient.h"

namespace BenchSupport {

class MemoryClient : public SDK::DockerClient {
public:
    MemoryClient(Json::Value container, Json::Value image)
        : SDK::DockerClient("/nonexistent/docker.sock"), container_(std::move(container)), image_(std::move(image))
    {
    }
    bool InspectContainer(const std::string&, Json::Value& document) override
    {
        document = container_;
        return true;
    }
    bool InspectImage(const std::string&, Json::Value& document) override
    {
        document = image_;
        return true;
    }

private:
    Json::Value container_;
    Json::Value image_;
};

}  // namespace BenchSupport
