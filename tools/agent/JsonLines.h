#pragma once

#include <string>

#include <json/value.h>

#include "ContainerInfo.h"
#include "ContainerProcInfo.h"

namespace Agent {

// Turns the records a watcher receives into the one-line JSON objects that
// container-agent prints under --watch. Strings reach us as raw bytes from the
// engine and the kernel; every string (keys included) is made valid UTF-8
// before it enters a Json::Value, so the printed line is valid JSON whatever
// bytes a container or a process name holds.
class JsonLines {
public:
    // {"event":"container","added":B,"container":{...}}
    static std::string ContainerLine(bool added, const Engine::ContainerInfo& info);
    // {"event":"process","added":B,"process":{...}}
    static std::string ProcessLine(bool added, const Engine::ContainerProcInfo& proc);
    // {"event":"report","type":T,"payload":{...}}; a payload that is not JSON
    // (including one nested deeper than the JSON reader accepts) goes out as
    // text under "payloadText" instead. Never throws for any payload.
    static std::string ReportLine(const std::string& type, const std::string& payload);

    static Json::Value ContainerToJson(const Engine::ContainerInfo& info);
    static Json::Value ProcessToJson(const Engine::ContainerProcInfo& proc);

    // Replaces every ill-formed UTF-8 sequence (stray continuation bytes,
    // overlong forms, surrogates, code points above U+10FFFF, truncated
    // sequences) with U+FFFD, one per maximal ill-formed subpart.
    static std::string SanitizeUtf8(const std::string& text);
    // The same for every string and member name inside a parsed value.
    static Json::Value SanitizeValue(const Json::Value& value);

    // Compact, single-line rendering; non-ASCII is escaped, so the line is
    // plain ASCII.
    static std::string Write(const Json::Value& value);
};

}  // namespace Agent
