/*
 * Tests the process gauge. compute_stats starts at the app's own pid, walks its descendants in a
 * process table, sums their memory and CPU, and groups the other processes by name. to_json is
 * checked for member order and float form, and GaugeState for creating its snapshot lazily and for
 * its error handling. Also covered are /proc stat parsing, UTF-8 repair, CPU percentage and a live
 * run against the real /proc. FixedSnapshot lets a test fix the table and make refresh throw.
 */
#include "gauge.hpp"
#include "process_table.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <limits>

namespace tesmora {
namespace {

// The pid the tests treat as the app's own process; the fake tables hang children off it.
constexpr int own = 100;
// Used to push memory sums past the top, to check that they saturate rather than wrap.
constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();

// Builds a record in the order pid, parent, name, memory, cpu; cpu defaults to 0 for rows whose
// CPU a test ignores.
ProcessRecord process(int pid, std::optional<int> parent, std::string name, std::uint64_t memory, float cpu = 0) {
    return ProcessRecord{pid, parent, std::move(name), memory, cpu};
}

// Group names in the order compute_stats returned them, so one assertion checks both the members
// and their order.
std::vector<std::string> group_names(const GaugeStats& stats) {
    std::vector<std::string> names;
    for (const auto& group : stats.other_processes) names.push_back(group.name);
    return names;
}

// Only pid 100 and its descendants count: 500+300+20+40 = 860 bytes and 2.5+10+1 = 13.5 percent,
// over 4 processes. init and the unrelated pair are left out. The own process is not listed as a
// group, and the groups come out by memory: 300, 40, 20.
TEST(GaugeCompute, WalksTheWholeTreeAndNothingElse) {
    std::vector<ProcessRecord> table{
        process(1, std::nullopt, "init", 1000),
        process(own, 1, "tesmora", 500, 2.5F),
        process(101, own, "WebKitWebProcess", 300, 10.0F),
        process(102, 101, "grandchild", 20, 1.0F),
        process(103, own, "WebKitNetworkProcess", 40),
        process(200, 1, "unrelated", 9999, 50.0F),
        process(201, 200, "unrelated-child", 9999),
    };
    auto stats = compute_stats(table, own);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->app_memory_bytes, 500U);
    EXPECT_FLOAT_EQ(stats->app_cpu_percent, 2.5F);
    EXPECT_EQ(stats->total_memory_bytes, 860U);
    EXPECT_FLOAT_EQ(stats->total_cpu_percent, 13.5F);
    EXPECT_EQ(stats->process_count, 4U);
    EXPECT_EQ(group_names(*stats),
              (std::vector<std::string>{"WebKitWebProcess", "WebKitNetworkProcess", "grandchild"}));
}

// The two "web" rows merge into one group of 2 with 100+30 = 130 bytes. b-equal and a-equal tie at
// 50 and keep their table order rather than name order.
TEST(GaugeCompute, GroupsByNameAndSortsByMemoryStably) {
    std::vector<ProcessRecord> table{
        process(own, std::nullopt, "tesmora", 1), process(101, own, "b-equal", 50), process(102, own, "web", 100),
        process(103, own, "a-equal", 50),         process(104, own, "web", 30),     process(105, own, "small", 5),
    };
    auto stats = compute_stats(table, own);
    ASSERT_TRUE(stats);
    // Equal memory keeps the order of first appearance.
    EXPECT_EQ(group_names(*stats), (std::vector<std::string>{"web", "b-equal", "a-equal", "small"}));
    EXPECT_EQ(stats->other_processes[0].process_count, 2U);
    EXPECT_EQ(stats->other_processes[0].memory_bytes, 130U);
}

// max64-1 plus max64-5 would wrap a plain sum; both the total and the web group stop at max64
// instead.
TEST(GaugeCompute, MemorySumsSaturate) {
    std::vector<ProcessRecord> table{
        process(own, std::nullopt, "tesmora", max64 - 1),
        process(101, own, "web", max64 - 5),
        process(102, own, "web", 10),
    };
    auto stats = compute_stats(table, own);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->total_memory_bytes, max64);
    EXPECT_EQ(stats->other_processes.at(0).memory_bytes, max64);
}

TEST(GaugeCompute, OwnProcessMissing) {
    // Children still count when the own row vanished; the app values stay 0.
    auto orphans = compute_stats({process(101, own, "web", 70, 3.0F)}, own);
    ASSERT_TRUE(orphans);
    EXPECT_EQ(orphans->app_memory_bytes, 0U);
    EXPECT_EQ(orphans->process_count, 1U);
    EXPECT_EQ(orphans->total_memory_bytes, 70U);

    // With no row for the own pid and no row naming it as parent, nothing is reported and the
    // result is empty.
    EXPECT_FALSE(compute_stats({process(7, std::nullopt, "other", 1)}, own));
}

// Pid 100 names 101 as its parent and 101 names 100; the walk still ends and counts each process
// once.
TEST(GaugeCompute, SurvivesParentLinksThatLoop) {
    auto stats = compute_stats({process(own, 101, "tesmora", 1), process(101, own, "web", 2)}, own);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->process_count, 2U);
}

// Floats serialize in a short exponent form, so 12.3F prints as 1.23E1 and 0.1F as 1E-1.
TEST(GaugeJson, MembersInContractOrderWithShortFloats) {
    GaugeStats stats{1048576, 12.3F, 2097152, 0.1F, 2, {ProcessGroup{"web", 1, 1048576}}};
    EXPECT_EQ(boost::json::serialize(to_json(stats)),
              R"({"app_memory_bytes":1048576,"app_cpu_percent":1.23E1,"total_memory_bytes":2097152,)"
              R"("total_cpu_percent":1E-1,"process_count":2,)"
              R"("other_processes":[{"name":"web","process_count":1,"memory_bytes":1048576}]})");
}

// A snapshot whose table and refresh behaviour the test controls.
class FixedSnapshot : public ProcessSnapshot {
public:
    FixedSnapshot(std::vector<ProcessRecord> table, bool fail_refresh)
        : table_(std::move(table)), fail_(fail_refresh) {}
    // With fail_refresh set, refresh throws, which makes a failure happen while GaugeState holds
    // its lock.
    void refresh() override {
        if (fail_) throw std::runtime_error("refresh blew up");
    }
    const std::vector<ProcessRecord>& processes() const override { return table_; }

private:
    std::vector<ProcessRecord> table_;
    bool fail_;
};

// Runs one stats call and returns the message of any std::exception it throws, or an empty string
// on success.
std::string error_of(GaugeState& state, const SnapshotFactory& factory) {
    try {
        state.stats(factory, own);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// The first factory call throws, and its message comes back prefixed with "failed to init ". After
// that the factory succeeds once and the snapshot is reused, so two good calls leave created at 2,
// not 3.
TEST(GaugeState, SnapshotIsCreatedOnceAndInitFailuresAreRetried) {
    GaugeState state;
    int created = 0;
    bool available = false;
    SnapshotFactory factory = [&]() -> std::unique_ptr<ProcessSnapshot> {
        ++created;
        if (!available) throw std::runtime_error("/proc process table: permission denied");
        return std::make_unique<FixedSnapshot>(std::vector{process(own, std::nullopt, "tesmora", 1)}, false);
    };
    EXPECT_EQ(error_of(state, factory), "failed to init /proc process table: permission denied");
    available = true;
    EXPECT_EQ(state.stats(factory, own).process_count, 1U);
    EXPECT_EQ(state.stats(factory, own).process_count, 1U);
    EXPECT_EQ(created, 2);
}

// An empty table gives the same error on every call; unlike a failed refresh, it does not poison
// the state.
TEST(GaugeState, MissingOwnProcessIsAnErrorButNotPoison) {
    GaugeState state;
    SnapshotFactory factory = [] { return std::make_unique<FixedSnapshot>(std::vector<ProcessRecord>{}, false); };
    EXPECT_EQ(error_of(state, factory), "could not find our own process in the system process table");
    EXPECT_EQ(error_of(state, factory), "could not find our own process in the system process table");
}

// Once refresh has thrown, every later call reports the poisoned lock, even after the snapshot
// would stop failing.
TEST(GaugeState, FailureUnderTheLockPoisonsForGood) {
    GaugeState state;
    bool fail = true;
    SnapshotFactory factory = [&] {
        return std::make_unique<FixedSnapshot>(std::vector{process(own, std::nullopt, "tesmora", 1)}, fail);
    };
    EXPECT_EQ(error_of(state, factory), "refresh blew up");
    fail = false;
    EXPECT_EQ(error_of(state, factory), "gauge state lock was poisoned");
    EXPECT_EQ(error_of(state, factory), "gauge state lock was poisoned");
}

// The name runs from the first "(" to the last ")", so a name containing ") (" survives. Parent is
// 17, cpu_ticks is 250+50 = 300, and resident_pages is the 24th field, 321.
TEST(ProcStat, ParsesNamesUpToTheLastParenthesis) {
    auto stat = parse_proc_stat(
        "4242 (Web Content) (x)) S 17 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 12 0 1234 567890 321 "
        "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->name, "Web Content) (x)");
    EXPECT_EQ(stat->parent, 17);
    EXPECT_EQ(stat->cpu_ticks, 300U);
    EXPECT_EQ(stat->resident_pages, 321U);
}

// Rejected lines: an empty line, a name without parentheses, too few fields, and a non-numeric
// parent.
TEST(ProcStat, RejectsMalformedLines) {
    for (std::string_view line : {"", "12 tesmora S 1", "12 (tesmora) S 1 2 3",
                                  "12 (x) S notanumber 1 1 0 -1 0 0 0 0 0 "
                                  "1 1 0 0 20 0 1 0 1 1 1"}) {
        EXPECT_FALSE(parse_proc_stat(line)) << line;
    }
}

// Invalid bytes become U+FFFD (EF BF BD). A stray 0xFF gives one, a three-byte sequence cut after
// two bytes gives two, and an overlong two-byte form gives two instead of decoding to "/".
TEST(ProcStat, NamesAreValidUtf8) {
    EXPECT_EQ(sanitize_utf8("plain"), "plain");
    EXPECT_EQ(sanitize_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(sanitize_utf8("bad\xFFz"), "bad\xEF\xBF\xBDz");
    EXPECT_EQ(sanitize_utf8("cut\xE2\x82"), "cut\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(sanitize_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong "/"
}

// 150 ticks over one second with 100 as the third argument gives 150 percent; a zero interval
// gives 0 rather than a division by zero.
TEST(ProcStat, CpuPercentOfOneCore) {
    EXPECT_FLOAT_EQ(cpu_percent(150, std::chrono::seconds(1), 100), 150.0F);
    EXPECT_FLOAT_EQ(cpu_percent(50, std::chrono::seconds(0), 100), 0.0F);
}

// The real process table: this test process and a child it spawned.
TEST(ProcSnapshotLive, FindsOwnProcessAndChildren) {
    // Spawns "sleep 30" so the table holds at least one descendant. It is killed and reaped right
    // after the snapshot, before the checks run.
    pid_t child = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);

    GaugeState state;
    // Uses the real ProcSnapshot and this test's own pid as the root of the walk.
    auto stats = state.stats([] { return std::make_unique<ProcSnapshot>(); }, static_cast<int>(getpid()));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    EXPECT_GT(stats.app_memory_bytes, 0U);
    EXPECT_GE(stats.process_count, 2U);
    EXPECT_TRUE(std::any_of(stats.other_processes.begin(), stats.other_processes.end(),
                            [](const ProcessGroup& group) { return group.name == "sleep"; }));
}

// Building a snapshot on a root that does not exist fails, and the error is wrapped with that root
// in its text; only the prefix is checked.
TEST(ProcSnapshotLive, MissingProcIsAnInitError) {
    GaugeState state;
    EXPECT_EQ(error_of(state, [] { return std::make_unique<ProcSnapshot>("/nonexistent-proc"); })
                  .rfind("failed to init /nonexistent-proc process table: ", 0),
              0U);
}

}  // namespace
}  // namespace tesmora
