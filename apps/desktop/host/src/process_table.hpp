#pragma once
// The operating system's process table as read from /proc.

#include "gauge.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tesmora {

// The fields of /proc/<pid>/stat the gauge needs.
struct ProcStat {
    std::string name;
    int parent = 0;
    std::uint64_t cpu_ticks = 0;  // user + system time in clock ticks
    std::uint64_t resident_pages = 0;
};

// Parses one /proc/<pid>/stat line. The name sits in parentheses and may itself contain ")" or
// spaces, so it runs up to the last ")". Returns nullopt for a malformed line.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// Replaces invalid UTF-8 sequences with U+FFFD so a name is always valid text.
std::string sanitize_utf8(std::string_view bytes);

// CPU percent of one core for `ticks_used` clock ticks over `elapsed`; 0 when no time passed.
float cpu_percent(std::uint64_t ticks_used, std::chrono::duration<double> elapsed, long ticks_per_second);

class ProcSnapshot final : public ProcessSnapshot {
public:
    // Throws std::runtime_error ("/proc process table: <cause>") when /proc cannot be read.
    explicit ProcSnapshot(std::filesystem::path proc_root = "/proc");

    void refresh() override;
    const std::vector<ProcessRecord>& processes() const override { return processes_; }

private:
    std::filesystem::path root_;
    long ticks_per_second_;
    std::uint64_t page_size_;
    std::vector<ProcessRecord> processes_;
    std::unordered_map<int, std::uint64_t> previous_ticks_;
    std::optional<std::chrono::steady_clock::time_point> previous_refresh_;
};

}  // namespace tesmora
