#pragma once
// A failure reported to the page as a rejected call: `name` is the DOMException name browsers use
// ("InvalidStateError", "OperationError", "NotFoundError", ...), so callers can branch on it.
#include <stdexcept>
#include <string>

namespace tesmora::media {

class MediaError : public std::runtime_error {
public:
    MediaError(std::string name, const std::string& message) : std::runtime_error(message), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

}  // namespace tesmora::media
