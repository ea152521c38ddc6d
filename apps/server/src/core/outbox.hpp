// Stand-in for a mail transport: messages that would be e-mailed (verification and reset links)
// are appended to DIR/outbox.txt, readable by the owner only. The general log only notes that a
// message was queued, because the links carry secrets.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace tesmora {

class Outbox {
public:
    explicit Outbox(std::filesystem::path file) : file_(std::move(file)) {}
    void send(const std::string& to, const std::string& subject, const std::string& body);
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::mutex mutex_;
};

}  // namespace tesmora
