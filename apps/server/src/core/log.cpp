/*
 * Writes timestamped lines to standard error above a process-wide minimum level. Each line is
 * fully built before the mutex is taken, so concurrent writers never interleave within a line, and
 * the level is atomic so set_level may run alongside writers.
 */
#include "core/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/util.hpp"

namespace tesmora::log {

namespace {
std::atomic<Level> min_level{Level::Info};
std::mutex output_mutex;

const char* label(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
        case Level::Off: break;
    }
    return "";
}
}  // namespace

void set_level(Level level) { min_level = level; }

void write(Level level, std::string_view message) {
    // Off is the last enumerator, so set_level(Level::Off) silences every level.
    if (level < min_level.load() || level == Level::Off) return;
    std::string line = now_iso();
    line += ' ';
    line += label(level);
    line += ' ';
    line += message;
    line += '\n';
    std::lock_guard lock(output_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tesmora::log
