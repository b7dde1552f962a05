#pragma once

#include <map>
#include <memory>

#include "SharedApi.h"
#include "process_collect/ProcsMessage.h"

namespace Engine {

// Events of other modules of the agent; only their names are needed here.
class FileNotifyMessage;
class FtraceMessage;
class ENGINE_SHARED_API AssetMessage {
public:
    struct assetInfo;
};

// Agent-wide receiver base for the events of other modules. A task overrides
// the handlers of the events it registered for.
class ENGINE_SHARED_API AbstractMessageReceiver {
public:
    virtual int FileNotifyMessageAction(FileNotifyMessage* message);
    virtual void ProcsMessageAction(int pid, unsigned int kind, std::shared_ptr<ProcsMessage::procInfo> info);
    virtual void AssetMessageAction(unsigned int kind,
                                    const std::map<int, std::shared_ptr<AssetMessage::assetInfo>>& assets);
    virtual void FtraceMessageAction(const FtraceMessage* message);
    virtual ~AbstractMessageReceiver();
};

inline int AbstractMessageReceiver::FileNotifyMessageAction(FileNotifyMessage*)
{
    return 0;
}
inline void AbstractMessageReceiver::ProcsMessageAction(int, unsigned int, std::shared_ptr<ProcsMessage::procInfo>)
{
}
inline void AbstractMessageReceiver::AssetMessageAction(unsigned int,
                                                        const std::map<int, std::shared_ptr<AssetMessage::assetInfo>>&)
{
}
inline void AbstractMessageReceiver::FtraceMessageAction(const FtraceMessage*)
{
}
inline AbstractMessageReceiver::~AbstractMessageReceiver() = default;

}  // namespace Engine
