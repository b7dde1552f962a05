// The collection task's settings and counters: what the configuration puts
// in force when the task starts, and the counters sent with every report and
// answered to queries.
#include "ContainerTask.h"

#include "DockerUtilLabels.h"
#include "framework/DataMessage.h"
#include "framework/Engine.h"
#include "process_collect/ProcsRealTask.h"
#include "sdk/JsonUtils.h"

namespace Engine {

namespace {

constexpr const char* kReportTask = "data_comm_report_task";
constexpr const char* kStatsType = "container_collect_stats";
constexpr const char* kProcsRealTask = "procs_real_task";

// The overruns the process collection module's event task reported; 0 when
// it is not there (or another module's task has its name).
std::uint64_t ProcessEventOverruns()
{
    Framework::Engine* engine = Framework::Engine::Instance();
    if (engine == nullptr) {
        return 0;
    }
    const auto* real = dynamic_cast<const ProcsRealTask*>(engine->FindTask(kProcsRealTask));
    return real != nullptr ? real->OverrunCount() : 0;
}

}  // namespace

void ContainerTask::ApplySettings(const ModuleSettings& settings)
{
    cache.SetCapacity(settings.cacheCapacity);
    processTable.SetLimit(settings.processTableLimit);
    DockerUtil::SetLabelLimits(settings.labelLimits);
    ApplyEngineSettings(settings);
}

Json::Value ContainerTask::CountersJson()
{
    Json::Value object = counters.ToJson();
    const DockerUtil::LabelCounters& labels = DockerUtil::LabelBoundCounts();
    object["labels_dropped"] =
        Json::Value(static_cast<Json::UInt64>(labels.labelsDropped.load(std::memory_order_relaxed)));
    object["label_values_cut"] =
        Json::Value(static_cast<Json::UInt64>(labels.valuesCut.load(std::memory_order_relaxed)));
    object["process_event_overruns"] = Json::Value(static_cast<Json::UInt64>(ProcessEventOverruns()));
    object["runtimes"] = runtimes.Describe();
    return object;
}

void ContainerTask::SendCounters()
{
    SendDirectMsg(kReportTask, new Framework::DataMessage(kStatsType, SDK::JsonUtils::JsonToString(CountersJson())));
}

bool ContainerTask::GetModuleCounters(std::string& countersJson)
{
    countersJson = SDK::JsonUtils::JsonToString(CountersJson());
    return true;
}

}  // namespace Engine
