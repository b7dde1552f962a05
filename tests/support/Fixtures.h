#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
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

}  // namespace TestSupport
