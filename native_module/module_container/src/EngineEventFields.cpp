/*
 * Reads single facts out of one engine event, trying a second place or a fallback where the first
 * has none; the functions share no state.
 */
#include "EngineEventFields.h"

#include "sdk/JsonUtils.h"

namespace Engine::EngineEventFields {

std::string ContainerId(const Json::Value& event)
{
    std::string id = SDK::JsonUtils::GetStringValue(event, "id", "");
    // An id that is present but empty also falls through to the actor.
    if (id.empty()) {
        Json::Value actor;
        if (SDK::JsonUtils::GetSubobjectValue(event, "Actor", actor)) {
            id = SDK::JsonUtils::GetStringValue(actor, "ID", "");
        }
    }
    return id;
}

std::string ContainerName(const Json::Value& event)
{
    Json::Value actor;
    Json::Value attributes;
    // The order matters: attributes are looked up only inside an actor that was found.
    if (!SDK::JsonUtils::GetSubobjectValue(event, "Actor", actor) ||
        !SDK::JsonUtils::GetSubobjectValue(actor, "Attributes", attributes)) {
        return std::string();
    }
    return SDK::JsonUtils::GetStringValue(attributes, "name", "");
}

std::string Action(const Json::Value& event)
{
    std::string action = SDK::JsonUtils::GetStringValue(event, "Action", "");
    return action.empty() ? SDK::JsonUtils::GetStringValue(event, "status", "") : action;
}

bool IsContainerEvent(const Json::Value& event)
{
    // The fallback equals the compared value, so an event without a type passes while "network"
    // does not.
    return SDK::JsonUtils::GetStringValue(event, "Type", "container") == "container";
}

}  // namespace Engine::EngineEventFields
