/*
 * Prepares the data directory in a fixed order: the root is made owner-only, an exclusive
 * non-blocking flock is taken on it, and only then are uploads and tmp touched, so a refused
 * second process changes nothing inside. The lock lives on lock_fd_ until the destructor closes
 * it.
 */
#include "core/data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/errno_error.hpp"

namespace tesmora {

namespace {

void make_private_dir(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    // create_directories keeps the mode of a directory that already exists, so chmod runs every
    // time.
    if (::chmod(dir.c_str(), 0700) != 0) throw_errno("cannot make", dir.string(), " owner-only");
}

// Files created earlier (or by an older server) become owner-only too.
void make_private_file(const std::filesystem::path& file) {
    // ENOENT is tolerated because the -wal and -shm companions may not exist yet.
    if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT) throw_errno("cannot make", file.string(), " owner-only");
}

}  // namespace

DataDir::DataDir(std::filesystem::path root) : root_(std::move(root)) {
    make_private_dir(root_);
    lock_fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_fd_ < 0) throw_errno("cannot open", root_.string());
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved before close() can overwrite it.
        int error = errno;
        ::close(lock_fd_);
        lock_fd_ = -1;
        if (error == EWOULDBLOCK) {
            throw std::runtime_error("another tesmora-server is already using the data directory " + root_.string());
        }
        throw std::system_error(error, std::generic_category(), "cannot lock " + root_.string());
    }
    make_private_dir(uploads());
    // tmp is emptied only once the lock is held, so it cannot remove uploads of another server
    // still running.
    std::filesystem::remove_all(temp());  // uploads cut off by a previous stop
    make_private_dir(temp());
}

DataDir::~DataDir() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::filesystem::path DataDir::database() const {
    auto file = root_ / "tesmora.db";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno("cannot open", file.string());
    ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm"}) make_private_file(file.string() + suffix);
    return file;
}

}  // namespace tesmora
