// The data directory, held for the life of the process: created owner-only, locked so a second
// server started on it stops before touching anything (it would otherwise empty the first one's
// uploads in flight and serve the same database), and its stores kept owner-only whatever the umask.
#pragma once

#include <filesystem>

namespace tesmora {

class DataDir {
public:
    // Creates and locks `root`, then prepares `uploads/` and an empty `tmp/`. Throws when another
    // process holds the lock, before changing anything inside.
    explicit DataDir(std::filesystem::path root);
    ~DataDir();
    DataDir(const DataDir&) = delete;
    DataDir& operator=(const DataDir&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path uploads() const { return root_ / "uploads"; }
    std::filesystem::path temp() const { return root_ / "tmp"; }
    // The database file, created 0600 if absent (SQLite gives its -wal and -shm the same mode).
    std::filesystem::path database() const;

private:
    std::filesystem::path root_;
    int lock_fd_ = -1;
};

}  // namespace tesmora
