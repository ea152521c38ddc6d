#pragma once

#include <charconv>
#include <cstdlib>
#include <string>

namespace tesmora {

// A 32-bit float as the JSON number that reads back to it with the fewest digits (12.3, not
// 12.300000190734863), which is how the UI expects float members to look.
inline double json_number(float value) {
    char digits[32];
    auto end = std::to_chars(digits, digits + sizeof digits - 1, value).ptr;
    *end = '\0';
    return std::strtod(digits, nullptr);
}

}  // namespace tesmora
