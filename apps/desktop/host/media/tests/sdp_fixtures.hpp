#pragma once
// Session descriptions recorded from real browsers and from the engine (tests/fixtures).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

inline std::string fixture(const std::string& name) {
    std::ifstream in(std::string(MEDIA_FIXTURES) + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_FALSE(ss.str().empty()) << name;
    return ss.str();
}
