// Errors of failed system calls.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace tesmora {

// Throws std::system_error "<action> <subject><detail>: <reason>" for the call that just failed. errno
// is read first, before building the message can change it; strerror is not safe from several threads.
[[noreturn]] inline void throw_errno(const char* action, const std::string& subject, const char* detail = "") {
    int error = errno;
    throw std::system_error(error, std::generic_category(), std::string(action) + ' ' + subject + detail);
}

}  // namespace tesmora
