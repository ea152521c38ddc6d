// The multipart parser must reach the same result whatever way the network cuts the body: the
// whole body at once, byte by byte, and in pieces of sizes drawn from the input all agree on the
// outcome (the form, or the refusal with its status and message).
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "net/multipart.hpp"

namespace {

using tesmora::MultipartError;
using tesmora::MultipartForm;
using tesmora::MultipartLimits;
using tesmora::MultipartParser;

struct Outcome {
    bool accepted = false;
    unsigned status = 0;
    std::string message;
    std::map<std::string, std::string> fields;
    std::vector<std::string> files;  // field, name, type and contents of each file part

    bool operator==(const Outcome&) const = default;
};

std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tesmora-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

const std::filesystem::path& temp_dir() {
    static const std::filesystem::path dir = make_temp_dir();
    static const bool cleaned_at_exit = std::atexit([] {
                                            std::error_code ignored;
                                            std::filesystem::remove_all(temp_dir(), ignored);
                                        }) == 0;
    (void)cleaned_at_exit;
    return dir;
}

// Small limits, so that inputs of a few hundred bytes reach every one of them.
MultipartLimits limits() {
    MultipartLimits limits;
    limits.max_file_bytes = 200;
    limits.max_total_file_bytes = 300;
    limits.max_field_bytes = 64;
    limits.max_parts = 4;
    limits.max_header_bytes = 96;
    return limits;
}

Outcome parse(const std::string& body, const std::vector<std::size_t>& piece_sizes) {
    Outcome outcome;
    MultipartForm form;
    try {
        MultipartParser parser("b", temp_dir(), limits(), form);
        std::size_t at = 0;
        for (std::size_t i = 0; at < body.size(); ++i) {
            std::size_t size = piece_sizes.empty() ? body.size() : piece_sizes[i % piece_sizes.size()];
            parser.feed(std::string_view(body).substr(at, size));
            at += size;
        }
        parser.finish();
        outcome.accepted = true;
        outcome.fields = form.fields;
        for (const auto& file : form.files) {
            std::ifstream in(file.temp_path, std::ios::binary);
            std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (contents.size() != file.size) std::abort();
            outcome.files.push_back(file.field + "\n" + file.filename + "\n" + file.content_type + "\n" + contents);
        }
    } catch (const MultipartError& error) {
        outcome.status = error.status();
        outcome.message = error.what();
    }
    return outcome;
}

void report(const char* how, const Outcome& whole, const Outcome& cut) {
    std::fprintf(stderr, "%s: whole %s %u \"%s\" (%zu fields, %zu files); cut %s %u \"%s\" (%zu fields, %zu files)\n",
                 how, whole.accepted ? "accepted" : "refused", whole.status, whole.message.c_str(), whole.fields.size(),
                 whole.files.size(), cut.accepted ? "accepted" : "refused", cut.status, cut.message.c_str(),
                 cut.fields.size(), cut.files.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The first bytes choose the piece sizes; the rest is the body.
    std::vector<std::size_t> sizes;
    auto count = input.ConsumeIntegralInRange<int>(1, 4);
    sizes.reserve(count);
    for (int i = 0; i < count; ++i) sizes.push_back(input.ConsumeIntegralInRange<std::size_t>(1, 16));
    std::string body = input.ConsumeRemainingBytesAsString();

    Outcome whole = parse(body, {});
    if (Outcome bytes = parse(body, {1}); !(bytes == whole)) report("byte by byte", whole, bytes);
    if (Outcome pieces = parse(body, sizes); !(pieces == whole)) report("in drawn pieces", whole, pieces);
    return 0;
}
