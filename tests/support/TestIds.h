#pragma once

#include <cstdio>
#include <string>

namespace TestSupport {

constexpr unsigned kFullIdBase = 0xa0000;

// A full container id (64 characters) made of one repeated character.
inline std::string Id64(char fill)
{
    return std::string(64, fill);
}

// A full container id (64 hex digits) numbered n: distinct numbers below
// 0x10000 give distinct ids, and each holds a letter, so that its upper-case
// form is another id.
inline std::string FullId(unsigned n)
{
    char buffer[65];
    std::snprintf(buffer, sizeof buffer, "%064x", kFullIdBase + n);
    return buffer;
}

}  // namespace TestSupport
