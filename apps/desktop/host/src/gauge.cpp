/*
 * Sums memory and CPU over the own process and its descendants from a process table snapshot.
 * process_tree() walks parent links breadth first. compute_stats() totals the records it finds,
 * keeps the own process's figures apart, and groups the rest by name, ordered by memory. to_json()
 * shapes that as the command result. GaugeState creates its snapshot lazily under a mutex and
 * refreshes it on each call; a failure while refreshing or computing poisons it so every later
 * call throws.
 */
#include "gauge.hpp"

#include "json_number.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace tesmora {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Caps instead of wrapping: (max - 1) + 5 gives max.
    return a > max - b ? max : a + b;
}

// The own process followed by every descendant, breadth first. The visited set keeps a table whose
// parent links loop (pid reuse between reads) from walking forever.
std::vector<int> process_tree(const std::vector<ProcessRecord>& table, int own) {
    std::unordered_map<int, std::vector<int>> children;
    for (const auto& record : table) {
        // A record without a parent is never anyone's child, so it is reached only if it is `own`.
        if (record.parent) children[*record.parent].push_back(record.pid);
    }
    std::vector<int> tree{own};
    std::unordered_set<int> visited{own};
    for (std::size_t next = 0; next < tree.size(); ++next) {
        auto found = children.find(tree[next]);
        if (found == children.end()) continue;
        for (int child : found->second) {
            // insert().second is false for a pid already in the tree, so a looping link adds
            // nothing.
            if (visited.insert(child).second) tree.push_back(child);
        }
    }
    return tree;
}

}  // namespace

std::optional<GaugeStats> compute_stats(const std::vector<ProcessRecord>& table, int own) {
    std::unordered_map<int, const ProcessRecord*> by_pid;
    for (const auto& record : table) by_pid.emplace(record.pid, &record);

    GaugeStats stats;
    std::unordered_map<std::string, std::size_t> group_index;
    for (int pid : process_tree(table, own)) {
        auto found = by_pid.find(pid);
        // A pid listed as a parent but with no record of its own is skipped; if nothing is found,
        // process_count stays 0 and the result is empty.
        if (found == by_pid.end()) continue;
        const ProcessRecord& process = *found->second;
        stats.total_memory_bytes = saturating_add(stats.total_memory_bytes, process.memory_bytes);
        stats.total_cpu_percent += process.cpu_percent;
        ++stats.process_count;
        // The own process counts towards the totals but never forms a group.
        if (pid == own) {
            stats.app_memory_bytes = process.memory_bytes;
            stats.app_cpu_percent = process.cpu_percent;
            continue;
        }
        // Two "WebKitWebProcess" children give one group with process_count 2 and their memory
        // summed.
        auto [slot, inserted] = group_index.try_emplace(process.name, stats.other_processes.size());
        if (inserted) stats.other_processes.push_back(ProcessGroup{process.name, 0, 0});
        ProcessGroup& group = stats.other_processes[slot->second];
        ++group.process_count;
        group.memory_bytes = saturating_add(group.memory_bytes, process.memory_bytes);
    }
    if (stats.process_count == 0) return std::nullopt;
    // Stable, so groups with equal memory keep their first-seen order.
    std::stable_sort(stats.other_processes.begin(), stats.other_processes.end(),
                     [](const ProcessGroup& a, const ProcessGroup& b) { return a.memory_bytes > b.memory_bytes; });
    return stats;
}

boost::json::object to_json(const GaugeStats& stats) {
    boost::json::array groups;
    for (const auto& group : stats.other_processes) {
        groups.push_back(boost::json::object{
            {"name", group.name},
            {"process_count", group.process_count},
            {"memory_bytes", group.memory_bytes},
        });
    }
    return boost::json::object{
        {"app_memory_bytes", stats.app_memory_bytes},     {"app_cpu_percent", json_number(stats.app_cpu_percent)},
        {"total_memory_bytes", stats.total_memory_bytes}, {"total_cpu_percent", json_number(stats.total_cpu_percent)},
        {"process_count", stats.process_count},           {"other_processes", std::move(groups)},
    };
}

GaugeStats GaugeState::stats(const SnapshotFactory& create_snapshot, int own_pid) {
    std::optional<GaugeStats> stats;
    {
        std::lock_guard lock(mutex_);
        // Once poisoned, every call throws here and the snapshot is never refreshed again.
        if (poisoned_) throw GaugeError("gauge state lock was poisoned");
        if (!snapshot_) {
            try {
                // A failed creation does not poison; snapshot_ stays empty and the next call tries
                // again.
                snapshot_ = create_snapshot();
            } catch (const std::exception& error) {
                throw GaugeError(std::string("failed to init ") + error.what());
            }
        }
        try {
            snapshot_->refresh();
            stats = compute_stats(snapshot_->processes(), own_pid);
        } catch (...) {
            // The original exception is rethrown unchanged after the state is marked.
            poisoned_ = true;
            throw;
        }
    }
    // Thrown after the lock is released and without poisoning, so a later call may succeed once
    // the own process appears.
    if (!stats) throw GaugeError("could not find our own process in the system process table");
    return std::move(*stats);
}

}  // namespace tesmora
