// A strict, streaming parser for multipart/form-data request bodies (RFC 7578). File parts are
// written straight to a temporary file as the bytes arrive, so an upload never sits in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tesmora {

// A refused body; `status` is 413 for a size limit, 400 otherwise.
class MultipartError : public std::runtime_error {
public:
    explicit MultipartError(const std::string& message, unsigned status = 400)
        : std::runtime_error(message), status_(status) {}
    unsigned status() const { return status_; }

private:
    unsigned status_;
};

struct UploadedFile {
    std::string field;
    std::string filename;      // as the client named it; never used as a storage path
    std::string content_type;  // as declared, "application/octet-stream" when absent
    std::filesystem::path temp_path;
    std::uint64_t size = 0;
};

// The parsed form. Temporary files still owned by the form are deleted with it.
class MultipartForm {
public:
    MultipartForm() = default;
    MultipartForm(const MultipartForm&) = delete;
    MultipartForm& operator=(const MultipartForm&) = delete;
    ~MultipartForm();

    std::optional<std::string> field(const std::string& name) const;
    const UploadedFile* file(const std::string& name) const;
    // Moves a file part to `destination` (same file system); the form no longer owns it.
    void keep_file(const std::string& name, const std::filesystem::path& destination);

    std::map<std::string, std::string> fields;
    std::vector<UploadedFile> files;
};

struct MultipartLimits {
    std::uint64_t max_file_bytes = 0;  // each file part
    // All file parts together (what the uploader may still store); past it the body is refused
    // with `over_total` (413) as it streams, before it has all reached the disk.
    std::uint64_t max_total_file_bytes = std::numeric_limits<std::uint64_t>::max();
    std::string over_total = "The uploaded files are too large";
    std::size_t max_field_bytes = 64 * 1024;
    std::size_t max_parts = 16;
    std::size_t max_header_bytes = 8 * 1024;
};

class MultipartParser {
public:
    MultipartParser(const std::string& boundary, std::filesystem::path temp_dir, MultipartLimits limits,
                    MultipartForm& form);

    // Consumes the next piece of the body. Throws MultipartError on malformed input or a limit.
    void feed(std::string_view chunk);
    // The body ended: throws unless the closing delimiter was seen.
    void finish();

    // The boundary parameter of a multipart/form-data Content-Type, or nullopt.
    static std::optional<std::string> boundary_of(std::string_view content_type);

private:
    enum class State { Preamble, Headers, Body, AfterDelimiter, Done };

    void start_part(std::string_view headers);
    void write_body(std::string_view bytes);
    void end_part();

    std::string delimiter_;  // "\r\n--" + boundary
    std::filesystem::path temp_dir_;
    MultipartLimits limits_;
    MultipartForm& form_;
    State state_ = State::Preamble;
    std::string buffer_;
    std::size_t parts_ = 0;
    std::uint64_t file_bytes_ = 0;  // of every file part so far
    // The part being read.
    std::string part_name_;
    bool part_is_file_ = false;
    std::string field_value_;
    std::ofstream file_;
};

}  // namespace tesmora
