#pragma once

#include "framework/Module.h"

namespace Engine {

// The plug-in: on Init it creates and registers the postponed-process task and
// the collection task; the framework runs and owns them.
class ContainerModule : public Framework::Module {
public:
    ContainerModule();
    ~ContainerModule() override;

    int Init() override;
    int UnInit() override;
};

}  // namespace Engine

extern "C" __attribute__((visibility("default"))) Framework::Module* CreateModule();
