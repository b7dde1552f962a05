#pragma once

#include "framework/Module.h"

namespace Engine {

// The plug-in: on Init it creates and registers the postponed-process task and
// the collection task; the framework runs and owns them.
class ContainerModule : public Framework::Module {
public:
    // The module "container_module"; no task exists until Init.
    ContainerModule();
    ~ContainerModule() override;

    // Registers the postponed-process task, then the collection task, then
    // initialises the framework's part. Always 0.
    int Init() override;
    // The framework's own UnInit and its result.
    int UnInit() override;
};

}  // namespace Engine

// The plug-in's factory, the one exported symbol: a new module, or null when
// it cannot be built; no exception leaves it.
extern "C" __attribute__((visibility("default"))) Framework::Module* CreateModule();
