/*
 * Streams a multipart/form-data body into a MultipartForm. feed appends each chunk to buffer_ and
 * runs a state machine: Preamble, then AfterDelimiter, Headers and Body for each part, and finally
 * Done. start_part, write_body and end_part fill the form as the parts go by. File bytes go to a
 * fresh temporary file under temp_dir_, and field values collect in memory. After the last feed
 * the caller must call finish, which throws unless the closing delimiter was seen. The form owns
 * every temporary file and deletes it when the form is destroyed, unless keep_file has moved it
 * first.
 */
#include "net/multipart.hpp"

#include "core/util.hpp"

namespace tesmora {

// Uses the error_code overload of remove so that a file already gone, or a failed delete, cannot
// throw out of a destructor. Files moved by keep_file have an empty temp_path and are skipped.
MultipartForm::~MultipartForm() {
    for (const auto& file : files) {
        if (!file.temp_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove(file.temp_path, ignored);
        }
    }
}

// Returns a copy of the value, or nullopt when the form had no field part with that name.
std::optional<std::string> MultipartForm::field(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
}

// Returns the first file part with that name. start_part refuses duplicate names, so there is at
// most one. The pointer points into files and is valid only while that vector is not reallocated.
const UploadedFile* MultipartForm::file(const std::string& name) const {
    for (const auto& file : files) {
        if (file.field == name) return &file;
    }
    return nullptr;
}

// Only a part that still owns its temp file matches, so a second keep_file for the same name
// throws logic_error. If rename throws, temp_path stays set and the destructor still deletes the
// file.
void MultipartForm::keep_file(const std::string& name, const std::filesystem::path& destination) {
    for (auto& file : files) {
        if (file.field == name && !file.temp_path.empty()) {
            std::filesystem::rename(file.temp_path, destination);
            file.temp_path.clear();
            return;
        }
    }
    throw std::logic_error("no file part " + name);
}

namespace {

// Accepts 1 to 70 characters drawn from ASCII letters, digits and the listed punctuation or space.
// The last character must not be a space.
bool valid_boundary(std::string_view boundary) {
    if (boundary.empty() || boundary.size() > 70) return false;
    for (char c : boundary) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return boundary.back() != ' ';
}

// Splits "form-data; name=\"file\"; filename=\"a.png\"" into its parameters (names lower-cased).
std::map<std::string, std::string> disposition_params(std::string_view value, std::string& type) {
    std::map<std::string, std::string> params;
    // The type is the text before the first ';', trimmed and lower-cased. With no ';' the whole
    // value is the type and there are no parameters.
    std::size_t semicolon = value.find(';');
    type = ascii_lower(trim(value.substr(0, semicolon)));
    std::size_t i = semicolon == std::string_view::npos ? value.size() : semicolon + 1;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        // A parameter without '=' makes the whole header malformed.
        std::size_t eq = value.find('=', i);
        if (eq == std::string_view::npos) throw MultipartError("Malformed Content-Disposition in multipart body");
        std::string key = ascii_lower(trim(value.substr(i, eq - i)));
        i = eq + 1;
        std::string param;
        // In a quoted value a backslash keeps the next character as it is, so name="a\"b" yields
        // a"b. A missing closing quote throws. After the quote only spaces or tabs may come before
        // the next ';'.
        if (i < value.size() && value[i] == '"') {
            ++i;
            while (i < value.size() && value[i] != '"') {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                param += value[i++];
            }
            if (i >= value.size()) throw MultipartError("Malformed Content-Disposition in multipart body");
            ++i;
            while (i < value.size() && value[i] != ';') {
                if (value[i] != ' ' && value[i] != '\t')
                    throw MultipartError("Malformed Content-Disposition in multipart body");
                ++i;
            }
        } else {
            // An unquoted value runs up to the next ';' and is trimmed.
            std::size_t end = value.find(';', i);
            if (end == std::string_view::npos) end = value.size();
            param = trim(value.substr(i, end - i));
            i = end;
        }
        if (i < value.size() && value[i] == ';') ++i;
        // A repeated parameter name keeps its last value.
        params[key] = param;
    }
    return params;
}

}  // namespace

// Content-Type has the same "type; key=value" shape, so the disposition parser is reused here. Any
// syntax error becomes nullopt instead of an exception. The type is compared lower-cased, but the
// boundary keeps its case. For example, "Multipart/Form-Data; boundary=xyz" yields "xyz".
std::optional<std::string> MultipartParser::boundary_of(std::string_view content_type) {
    std::string type;
    std::map<std::string, std::string> params;
    try {
        params = disposition_params(content_type, type);
    } catch (const MultipartError&) {
        return std::nullopt;
    }
    if (type != "multipart/form-data") return std::nullopt;
    auto it = params.find("boundary");
    if (it == params.end() || !valid_boundary(it->second)) return std::nullopt;
    return it->second;
}

// form is held by reference, so it must outlive the parser.
MultipartParser::MultipartParser(const std::string& boundary, std::filesystem::path temp_dir, MultipartLimits limits,
                                 MultipartForm& form)
    : delimiter_("\r\n--" + boundary), temp_dir_(std::move(temp_dir)), limits_(std::move(limits)), form_(form) {
    // The first delimiter has no line break before it; pretend one preceded the body.
    buffer_ = "\r\n";
}

// Each state either consumes a prefix of buffer_ and moves on (break re-enters the loop) or
// returns to wait for more bytes. A chunk may therefore finish several parts, or only part of a
// delimiter.
void MultipartParser::feed(std::string_view chunk) {
    buffer_.append(chunk);
    for (;;) {
        switch (state_) {
            case State::Preamble: {
                if (buffer_.size() < delimiter_.size()) return;
                // Because buffer_ begins with "\r\n", the body must start directly with
                // "--boundary". Any preamble text is refused, not skipped.
                if (buffer_.compare(0, delimiter_.size(), delimiter_) != 0) {
                    throw MultipartError("The multipart body does not start with its boundary");
                }
                buffer_.erase(0, delimiter_.size());
                state_ = State::AfterDelimiter;
                break;
            }
            case State::AfterDelimiter: {
                // "--" right after a delimiter closes the body and "\r\n" opens another part.
                // Anything else throws, including spaces after the boundary.
                if (buffer_.size() < 2) return;
                if (buffer_.compare(0, 2, "--") == 0) {
                    state_ = State::Done;
                } else if (buffer_.compare(0, 2, "\r\n") == 0) {
                    state_ = State::Headers;
                } else {
                    throw MultipartError("Malformed multipart boundary line");
                }
                buffer_.erase(0, 2);
                break;
            }
            case State::Headers: {
                // end is the length of the header block without the blank line. With
                // max_header_bytes 8192, an unterminated 8195-byte buffer still waits, while 8196
                // bytes throws.
                std::size_t end = buffer_.find("\r\n\r\n");
                if (end == std::string::npos) {
                    // Up to three trailing bytes may be the start of the blank line, not header
                    // bytes: the limit must not depend on where the network split the body.
                    if (buffer_.size() > limits_.max_header_bytes + 3) {
                        throw MultipartError("Multipart part headers are too large");
                    }
                    return;
                }
                if (end > limits_.max_header_bytes) throw MultipartError("Multipart part headers are too large");
                start_part(std::string_view(buffer_).substr(0, end));
                buffer_.erase(0, end + 4);
                state_ = State::Body;
                break;
            }
            case State::Body: {
                // With boundary "abc" the delimiter is "\r\n--abc" (7 bytes). A 20-byte buffer
                // with no match writes 14 bytes and keeps the last 6, which could be the start of
                // a delimiter.
                std::size_t found = buffer_.find(delimiter_);
                if (found == std::string::npos) {
                    // Keep a tail that could be the start of a delimiter split across chunks.
                    if (buffer_.size() >= delimiter_.size()) {
                        std::size_t safe = buffer_.size() - (delimiter_.size() - 1);
                        write_body(std::string_view(buffer_).substr(0, safe));
                        buffer_.erase(0, safe);
                    }
                    return;
                }
                // The line break before "--boundary" belongs to the delimiter, so it is never
                // written into the part's content.
                write_body(std::string_view(buffer_).substr(0, found));
                buffer_.erase(0, found + delimiter_.size());
                end_part();
                state_ = State::AfterDelimiter;
                break;
            }
            case State::Done:
                // Once Done, this feed and any later feeds discard their bytes.
                buffer_.clear();  // the epilogue is ignored
                return;
        }
    }
}

// finish does not close an open temp file. On a throw, the form's destructor removes what was
// written.
void MultipartParser::finish() {
    if (state_ != State::Done) throw MultipartError("The multipart body ended before its closing boundary");
}

void MultipartParser::start_part(std::string_view headers) {
    // The counter rises before parsing, so the part that exceeds max_parts is refused before any
    // of its content is read.
    if (++parts_ > limits_.max_parts) throw MultipartError("Too many parts in the multipart body");
    std::string name;
    std::optional<std::string> filename;
    std::string content_type = "application/octet-stream";
    bool has_disposition = false;
    std::size_t start = 0;
    // Header lines are split on CRLF and each must contain a colon. Header names are lower-cased,
    // unknown headers are ignored, and a repeated Content-Disposition overrides the earlier one.
    while (start < headers.size()) {
        std::size_t end = headers.find("\r\n", start);
        if (end == std::string_view::npos) end = headers.size();
        std::string_view line = headers.substr(start, end - start);
        start = end + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) throw MultipartError("Malformed multipart part header");
        std::string header = ascii_lower(trim(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        if (header == "content-disposition") {
            std::string type;
            auto params = disposition_params(value, type);
            if (type != "form-data" || !params.count("name")) {
                throw MultipartError("A multipart part needs Content-Disposition: form-data with a name");
            }
            name = params["name"];
            if (params.count("filename")) filename = params["filename"];
            has_disposition = true;
        } else if (header == "content-type") {
            if (!value.empty()) content_type = value;
        }
    }
    if (!has_disposition || name.empty()) {
        throw MultipartError("A multipart part needs Content-Disposition: form-data with a name");
    }
    // A name may appear only once across both fields and files.
    if (form_.fields.count(name) || form_.file(name)) throw MultipartError("Duplicate multipart part: " + name);
    part_name_ = name;
    // A filename parameter, even an empty one, makes this a file part.
    part_is_file_ = filename.has_value();
    field_value_.clear();
    if (part_is_file_) {
        // The temp file gets a random name in temp_dir_. The client's filename is stored in the
        // record but never used in the path.
        UploadedFile file{name, *filename, content_type, temp_dir_ / ("upload-" + random_token(16)), 0};
        file_.open(file.temp_path, std::ios::binary | std::ios::trunc);
        if (!file_) throw std::runtime_error("cannot create " + file.temp_path.string());
        // The record is pushed before permissions is called, so if that call throws, the form
        // already owns the file and its destructor deletes it.
        form_.files.push_back(std::move(file));
        std::filesystem::permissions(form_.files.back().temp_path,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

// Sizes are checked before writing, so a chunk that crosses a limit never reaches the disk. With
// max_file_bytes 10 and 8 bytes already stored, a 4-byte chunk makes size 12 and throws 413.
// file_bytes_ adds up every file part against max_total_file_bytes.
void MultipartParser::write_body(std::string_view bytes) {
    if (bytes.empty()) return;
    if (part_is_file_) {
        auto& file = form_.files.back();
        file.size += bytes.size();
        if (file.size > limits_.max_file_bytes) throw MultipartError("The uploaded file is too large", 413);
        file_bytes_ += bytes.size();
        if (file_bytes_ > limits_.max_total_file_bytes) throw MultipartError(limits_.over_total, 413);
        file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file_) throw std::runtime_error("cannot write " + file.temp_path.string());
    } else {
        // Field values over max_field_bytes are refused with the default status 400.
        if (field_value_.size() + bytes.size() > limits_.max_field_bytes) {
            throw MultipartError("The form field '" + part_name_ + "' is too large");
        }
        field_value_.append(bytes);
    }
}

// Closing flushes the stream, and a failed flush throws. A field value moves into fields, and the
// clear leaves field_value_ empty for the next part.
void MultipartParser::end_part() {
    if (part_is_file_) {
        file_.close();
        if (!file_) throw std::runtime_error("cannot finish writing an upload");
    } else {
        form_.fields[part_name_] = std::move(field_value_);
    }
    field_value_.clear();
}

}  // namespace tesmora
