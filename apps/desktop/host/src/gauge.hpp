#pragma once
// Resource gauge: the client's own memory and CPU use and that of every process it spawned.

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tesmora {

// One row of a process-table snapshot after a refresh.
struct ProcessRecord {
    int pid = 0;
    std::optional<int> parent;
    std::string name;
    std::uint64_t memory_bytes = 0;
    float cpu_percent = 0.0F;  // percent of one core since the previous refresh
};

struct ProcessGroup {
    std::string name;
    std::uint32_t process_count = 0;
    std::uint64_t memory_bytes = 0;
};

struct GaugeStats {
    std::uint64_t app_memory_bytes = 0;
    float app_cpu_percent = 0.0F;
    std::uint64_t total_memory_bytes = 0;
    float total_cpu_percent = 0.0F;
    std::uint32_t process_count = 0;
    std::vector<ProcessGroup> other_processes;
};

// Totals over `own` and all its descendants in `table`; nullopt when none of them is present.
std::optional<GaugeStats> compute_stats(const std::vector<ProcessRecord>& table, int own);

// The command's answer; member order is part of the contract with the UI.
boost::json::object to_json(const GaugeStats& stats);

// A live view of the operating system's process table, kept between calls so CPU use can be measured
// as the difference between two refreshes.
class ProcessSnapshot {
public:
    virtual ~ProcessSnapshot() = default;
    virtual void refresh() = 0;
    virtual const std::vector<ProcessRecord>& processes() const = 0;
};

// Creates the snapshot; throws std::exception whose message names the facility and the cause.
using SnapshotFactory = std::function<std::unique_ptr<ProcessSnapshot>()>;

// The command's failures, delivered to the page as rejected calls.
class GaugeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Managed native state: the snapshot slot under a lock. A computation that fails unexpectedly while
// holding the lock poisons the state for good, as the half-updated snapshot cannot be trusted.
class GaugeState {
public:
    GaugeStats stats(const SnapshotFactory& create_snapshot, int own_pid);

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    std::unique_ptr<ProcessSnapshot> snapshot_;
};

}  // namespace tesmora
