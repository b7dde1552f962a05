#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "sdk/JsonUtils.h"

namespace TestSupport {

// A document of tests/fixtures/docker/ (see its README for how each was made);
// a missing or broken file fails the calling test.
inline Json::Value DockerFixture(const std::string& name)
{
    std::ifstream in(std::string(CM_FIXTURE_DIR) + "/docker/" + name);
    std::stringstream text;
    text << in.rdbuf();
    Json::Value document;
    EXPECT_TRUE(SDK::JsonUtils::ParseJson(text.str(), document)) << "fixture " << name;
    return document;
}

// A document written in a test; a text that is not JSON throws, naming it.
inline Json::Value TestJson(const std::string& text)
{
    // Any JSON value, a bare null or number included (the SDK's strict
    // parse takes whole documents only).
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &value, &errors)) {
        throw std::runtime_error("bad test JSON: " + errors + " in " + text);
    }
    return value;
}

}  // namespace TestSupport
