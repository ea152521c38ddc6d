/*
 * Reads a Linux process table from a proc directory. Each refresh lists the numeric entries,
 * parses each stat line into parent, name, CPU ticks and resident pages, and builds ProcessRecords
 * from them. CPU use is the tick difference since the previous refresh, divided by ticks per
 * second and by the elapsed time. The first refresh therefore reports zero for every process, and
 * a new pid reports zero until its second refresh. The tick map and refresh time are replaced only
 * after a complete pass, so a failed listing leaves the earlier state intact.
 */
#include "process_table.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tesmora {
namespace {

// The whole text must be consumed: "12a" and the empty string both fail, and a negative number
// fails for unsigned types.
template <class Number>
bool parse_number(std::string_view text, Number& out) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// Non-numeric entries such as "self" or "sys" yield nullopt and are skipped.
std::optional<int> pid_of(const std::filesystem::path& entry) {
    int pid = 0;
    return parse_number(entry.filename().native(), pid) ? std::optional<int>(pid) : std::nullopt;
}

// Gives nullopt when the file cannot be opened, which happens when the process has already exited.
std::optional<std::string> read_whole(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

}  // namespace

// The name may itself contain spaces or ')', so it ends at the last ')', not the first.
std::optional<ProcStat> parse_proc_stat(std::string_view line) {
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;

    // Fields after the name, numbered as in proc(5): 3 state, 4 ppid, 14 utime, 15 stime, 24 rss.
    std::vector<std::string_view> fields;
    std::string_view rest = line.substr(close + 1);
    while (!rest.empty()) {
        auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // Field 3 is the first one after the name, so field(n) reads fields[n-3]; the size check below
    // makes field(24), which is index 21, safe to read.
    auto field = [&](int number) { return fields[static_cast<std::size_t>(number - 3)]; };
    if (fields.size() < 22) return std::nullopt;

    ProcStat stat;
    stat.name = sanitize_utf8(line.substr(open + 1, close - open - 1));
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    std::int64_t rss = 0;
    if (!parse_number(field(4), stat.parent) || !parse_number(field(14), user) || !parse_number(field(15), system) ||
        !parse_number(field(24), rss)) {
        return std::nullopt;
    }
    stat.cpu_ticks = user + system;
    // A negative RSS is counted as zero pages.
    stat.resident_pages = rss > 0 ? static_cast<std::uint64_t>(rss) : 0;
    return stat;
}

// Each invalid byte becomes U+FFFD and the scan moves on one byte. For example, overlong
// "\xC0\xAF" decodes to 0x2F, below 0x80, so C0 is replaced; AF alone has no valid lead form, so
// it is replaced too, giving two U+FFFD.
std::string sanitize_utf8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        }
        if (valid && length > 1) {
            // Reject overlong forms, surrogates and code points past U+10FFFF.
            std::uint32_t point = lead & (0xFF >> (length + 1));
            for (std::size_t k = 1; k < length; ++k)
                point = (point << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = point >= smallest[length] && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
        }
        if (valid) {
            text.append(bytes.substr(i, length));
            i += length;
        } else {
            text.append(replacement);
            ++i;
        }
    }
    return text;
}

// For example, 50 ticks at 100 ticks per second over 0.5 seconds gives 50/100/0.5*100 = 100, one
// full core; zero elapsed time or a failed tick rate gives 0.
float cpu_percent(std::uint64_t ticks_used, std::chrono::duration<double> elapsed, long ticks_per_second) {
    if (elapsed.count() <= 0.0 || ticks_per_second <= 0) return 0.0F;
    return static_cast<float>(static_cast<double>(ticks_used) / static_cast<double>(ticks_per_second) /
                              elapsed.count() * 100.0);
}

// The constructor opens the directory once, so a missing or unreadable proc root fails here rather
// than on the first refresh.
ProcSnapshot::ProcSnapshot(std::filesystem::path proc_root)
    : root_(std::move(proc_root)),
      ticks_per_second_(sysconf(_SC_CLK_TCK)),
      page_size_(static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE))) {
    std::error_code error;
    std::filesystem::directory_iterator probe(root_, error);
    if (error) throw std::runtime_error(root_.string() + " process table: " + error.message());
}

void ProcSnapshot::refresh() {
    auto now = std::chrono::steady_clock::now();
    // On the first refresh no earlier time exists, so the elapsed time is zero and every CPU value
    // is zero.
    std::chrono::duration<double> elapsed =
        previous_refresh_ ? now - *previous_refresh_ : std::chrono::duration<double>(0);
    std::vector<ProcessRecord> processes;
    std::unordered_map<int, std::uint64_t> ticks;

    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root_, error)) {
        auto pid = pid_of(entry.path());
        if (!pid) continue;
        // A process may exit between listing and reading; it is simply left out.
        auto line = read_whole(entry.path() / "stat");
        if (!line) continue;
        auto stat = parse_proc_stat(*line);
        if (!stat) continue;

        auto previous = previous_ticks_.find(*pid);
        // A tick count lower than last time (a reused pid) counts as zero use, not as a wrapped
        // unsigned difference.
        std::uint64_t used = previous != previous_ticks_.end() && stat->cpu_ticks >= previous->second
                                 ? stat->cpu_ticks - previous->second
                                 : 0;
        ProcessRecord record;
        record.pid = *pid;
        // A parent of 0 means no parent and is stored as nullopt.
        if (stat->parent > 0) record.parent = stat->parent;
        record.name = std::move(stat->name);
        record.memory_bytes = stat->resident_pages * page_size_;
        record.cpu_percent = cpu_percent(used, elapsed, ticks_per_second_);
        ticks.emplace(*pid, stat->cpu_ticks);
        processes.push_back(std::move(record));
    }
    // When the directory cannot be listed, the call throws before any member is touched, so the
    // previous snapshot and baseline remain.
    if (error) throw std::runtime_error(root_.string() + " process table: " + error.message());

    processes_ = std::move(processes);
    previous_ticks_ = std::move(ticks);
    previous_refresh_ = now;
}

}  // namespace tesmora
