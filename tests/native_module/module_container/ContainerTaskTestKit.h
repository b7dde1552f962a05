#pragma once

// Helpers shared by the collection-task and process-task tests: process
// records, records put straight into a task's cache, and the report's kind.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Poco/RWLock.h>
#include <json/value.h>

#include "ContainerInfo.h"
#include "ContainerTask.h"
#include "process_collect/ProcsMessage.h"
#include "sdk/JsonUtils.h"
#include "sdk/ProcessUtils.h"
#include "support/ChildProcess.h"
#include "support/ModuleProbe.h"
#include "support/TestIds.h"

namespace TestKit {

// The doubles and id makers of tests/support, under the names these tests
// use.
using TestSupport::DeadPid;
using TestSupport::Id64;
using TestSupport::Probe;
using TestSupport::ProbeModule;

// A process record as the process collection module delivers it, with aux
// values that are easy to recognise.
inline std::shared_ptr<Engine::ProcsMessage::procInfo> MakeProc(int pid, const std::string& containerId,
                                                                const std::string& commName,
                                                                const std::string& processPath)
{
    auto info = std::make_shared<Engine::ProcsMessage::procInfo>();
    info->pid = pid;
    info->auxId = 0xfedcba98u;
    info->processPath = processPath;
    info->auxValue = 0x0123456789abcdefull;
    info->commName = commName;
    info->containerId = containerId;
    return info;
}

// The start time of pid, as the process collection module reports it in
// auxValue; 0 when it cannot be read.
inline uint64_t StartTime(int pid)
{
    uint64_t ticks = 0;
    SDK::ProcessUtils::GetProcessStartTime(pid, ticks);
    return ticks;
}

// Stores a ready record in the task's cache, as the cache would hold it.
inline std::shared_ptr<Engine::ContainerInfo> PutContainer(Engine::ContainerTask& task, const std::string& id,
                                                           bool running, const std::string& rootfs = "/")
{
    auto info = std::make_shared<Engine::ContainerInfo>();
    info->containerId = id;
    info->name = "name-" + id.substr(0, 6);
    info->imageName = "image-of-" + id.substr(0, 6);
    info->imageId = "sha256:image";
    info->running = running;
    info->rootfs = rootfs;
    Poco::ScopedWriteRWLock guard(task.cache.containersLock);
    task.cache.containers[id] = info;
    return info;
}

// The "container_type" of a report's payload; "<not json>" or "<missing>"
// when the payload has none.
inline std::string ReportKind(const std::string& payload)
{
    Json::Value document;
    if (!SDK::JsonUtils::ParseJson(payload, document) || !document.isObject()) {
        return "<not json>";
    }
    return document.get("container_type", "<missing>").asString();
}

}  // namespace TestKit
