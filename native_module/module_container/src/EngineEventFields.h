#pragma once

#include <string>

#include <json/value.h>

// The members of an engine event the module reads, whichever engine and API
// version wrote it.
namespace Engine::EngineEventFields {

// The container an event is about: "id", else the actor's "ID"; empty
// without either.
std::string ContainerId(const Json::Value& event);
// The container's name as the event gives it (the actor's "name"
// attribute); empty without one.
std::string ContainerName(const Json::Value& event);
// "Action", else the older "status", in the engine's own spelling.
std::string Action(const Json::Value& event);
// Only container events change the cache; the stream asks for nothing else,
// but an event without a type is taken for one.
bool IsContainerEvent(const Json::Value& event);

}  // namespace Engine::EngineEventFields
