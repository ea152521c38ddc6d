// Line-oriented logging to standard error. Callers must never pass tokens, passwords, codes or keys.
#pragma once

#include <string_view>

namespace tesmora::log {

enum class Level { Debug, Info, Warn, Error, Off };

void set_level(Level level);
void write(Level level, std::string_view message);

inline void info(std::string_view message) { write(Level::Info, message); }
inline void warn(std::string_view message) { write(Level::Warn, message); }
inline void error(std::string_view message) { write(Level::Error, message); }

}  // namespace tesmora::log
