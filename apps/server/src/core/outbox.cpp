/*
 * Appends each message with a Date, To and Subject block to one file under a mutex, opening it per
 * message so a missing file is created 0600. A failed open or short write is logged rather than
 * thrown.
 */
#include "core/outbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "core/log.hpp"
#include "core/util.hpp"

namespace tesmora {

void Outbox::send(const std::string& to, const std::string& subject, const std::string& body) {
    std::string message = "Date: " + now_iso() + "\nTo: " + to + "\nSubject: " + subject + "\n\n" + body + "\n\n";
    std::lock_guard lock(mutex_);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    bool written = fd >= 0 && ::write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size());
    if (fd >= 0) ::close(fd);
    if (written) {
        log::info("queued \"" + subject + "\" in " + file_.string());
    } else {
        log::error("could not write to " + file_.string());
    }
}

}  // namespace tesmora
