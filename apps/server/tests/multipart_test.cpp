// The streaming multipart parser, fed in every possible chunking.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/util.hpp"
#include "net/multipart.hpp"

namespace tesmora {
namespace {

class MultipartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own directory under the system temp path, so the emptiness check at
        // the end of the chunking test only sees files from that test.
        dir = std::filesystem::temp_directory_path() / ("tesmora-multipart-" + random_token(8));
        std::filesystem::create_directories(dir);
    }
    // remove_all also clears anything a refused parse or a kept file left behind.
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Parses `body` fed in pieces of `chunk` bytes.
    void parse(const std::string& body, std::size_t chunk, MultipartForm& form, MultipartLimits limits = {1 << 20}) {
        // The boundary "XyZ" matches every body in this file, and the parser writes file parts as
        // temporary files under `dir`.
        MultipartParser parser("XyZ", dir, limits, form);
        // substr clamps the last piece. For example, a 10-byte body with chunk 3 is fed as 3, 3, 3
        // and 1 bytes.
        for (std::size_t i = 0; i < body.size(); i += chunk) parser.feed(std::string_view(body).substr(i, chunk));
        // finish comes after the last piece because a body with no closing boundary can only be
        // refused once no more input is coming.
        parser.finish();
    }

    static std::string read(const std::filesystem::path& path) {
        // Binary mode keeps the CR, LF and NUL bytes of the stored file exact for the
        // byte-for-byte comparison.
        std::ifstream in(path, std::ios::binary);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

    std::filesystem::path dir;
};

// The file content holds near-misses for the delimiter: "--XyY" differs only in its last letter,
// "--Xy" is a partial prefix followed by a NUL, and a trailing CR could start a CRLF. The NUL is
// appended as a char because a literal would stop there.
const std::string file_bytes = std::string("line one\r\n--XyY is not the boundary\r\n--Xy") + '\0' + "end\r";
// The filename uses backslash-escaped quotes, which the parser must unescape to a "b" in quotes.
const std::string body =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"name\"\r\n\r\n"
    "party_parrot\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".png\"\r\n"
    "Content-Type: image/png\r\n\r\n" +
    file_bytes + "\r\n--XyZ--\r\n";

TEST_F(MultipartTest, ParsesFieldsAndStreamsFilesWhateverTheChunking) {
    // Small chunk sizes cut the delimiters and headers at many different offsets, while 4096 hands
    // over the whole body in one feed.
    for (std::size_t chunk : {1u, 2u, 3u, 5u, 7u, 64u, 4096u}) {
        MultipartForm form;
        parse(body, chunk, form);
        EXPECT_EQ(form.field("name"), "party_parrot") << chunk;
        const auto* file = form.file("file");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->filename, "a \"b\".png");
        EXPECT_EQ(file->content_type, "image/png");
        // The size counts every content byte, including the NUL, but not the CRLF that comes
        // before the closing delimiter.
        EXPECT_EQ(file->size, file_bytes.size());
        EXPECT_EQ(read(file->temp_path), file_bytes) << chunk;
    }
    // Each form is destroyed at the end of its loop turn, and its temporary files must go with it.
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "temporary files go with the form";
}

TEST_F(MultipartTest, KeptFilesSurviveTheForm) {
    auto kept = dir / "kept";
    {
        MultipartForm form;
        parse(body, 4096, form);
        // keep_file runs while the form is still alive. The file must then outlive the form's
        // destruction at the closing brace.
        form.keep_file("file", kept);
    }
    EXPECT_EQ(read(kept), file_bytes);
}

TEST_F(MultipartTest, RefusesMalformedBodies) {
    struct Case {
        const char* what;
        std::string body;
        unsigned status;
    };
    // With a 100-byte limit, a 200-byte file part is refused with 413, but a 200-byte plain field
    // is refused with 400.
    std::vector<Case> cases = {
        {"preamble", "junk\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--XyZ--", 400},
        {"no closing boundary", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx", 400},
        {"no disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--", 400},
        {"not form-data", "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--XyZ--", 400},
        {"duplicate",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--XyZ\r\n"
         "Content-Disposition: form-data; name=\"a\"\r\n\r\ny\r\n--XyZ--",
         400},
        {"garbage after boundary", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--XyZjunk", 400},
        {"file too large",
         "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n" + std::string(200, 'a') +
             "\r\n--XyZ--",
         413},
        {"field too large",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(200, 'a') + "\r\n--XyZ--", 400},
    };
    for (const auto& c : cases) {
        MultipartForm form;
        try {
            // The pieces are 3 bytes long, so each refusal must also work when its trigger is
            // split across feeds.
            parse(c.body, 3, form,
                  {.max_file_bytes = 100, .max_field_bytes = 100, .max_parts = 4, .max_header_bytes = 1024});
            // ADD_FAILURE records the failure but lets the loop go on to the remaining cases.
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const MultipartError& error) {
            EXPECT_EQ(error.status(), c.status) << c.what;
        }
    }
}

// The outcome of parsing: accepted, or the refusal's status.
unsigned outcome(const std::filesystem::path& dir, const std::vector<std::string_view>& pieces,
                 MultipartLimits limits) {
    MultipartForm form;
    try {
        MultipartParser parser("XyZ", dir, limits, form);
        for (auto piece : pieces) parser.feed(piece);
        parser.finish();
        // 200 is only this helper's marker for "accepted"; the parser itself returns no status.
        return 200;
    } catch (const MultipartError& error) {
        return error.status();
    }
}

TEST_F(MultipartTest, TheHeaderLimitDoesNotDependOnWhereTheBodyIsSplit) {
    const MultipartLimits limits{.max_file_bytes = 1 << 20, .max_header_bytes = 256};
    const std::string disposition = "Content-Disposition: form-data; name=\"f\"; filename=\"f\"\r\nX-Pad: ";
    // This walks header sizes from 253 to 259, three either side of the 256-byte limit. Sizes up
    // to 256 must be accepted and larger ones refused with 400.
    for (std::size_t header_bytes = limits.max_header_bytes - 3; header_bytes <= limits.max_header_bytes + 3;
         ++header_bytes) {
        // The padding makes the header block exactly `header_bytes` long, not counting the blank
        // line after it. The disposition prefix is much shorter than 253 bytes, so the subtraction
        // cannot wrap.
        std::string headers = disposition + std::string(header_bytes - disposition.size(), 'p');
        std::string body = "--XyZ\r\n" + headers + "\r\n\r\nfile bytes\r\n--XyZ--\r\n";
        unsigned whole = outcome(dir, {body}, limits);
        EXPECT_EQ(whole, header_bytes <= limits.max_header_bytes ? 200u : 400u) << header_bytes;
        // Every two-piece split is tried, and each must give the same outcome as the unsplit body.
        for (std::size_t split = 1; split < body.size(); ++split) {
            std::string_view view(body);
            EXPECT_EQ(outcome(dir, {view.substr(0, split), view.substr(split)}, limits), whole)
                << header_bytes << " header bytes, split at " << split;
        }
        // And arriving a byte at a time.
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(std::string_view(body).substr(i, 1));
        EXPECT_EQ(outcome(dir, bytes, limits), whole) << header_bytes << " header bytes, byte by byte";
    }
}

TEST_F(MultipartTest, FindsTheBoundaryOfAContentType) {
    EXPECT_EQ(MultipartParser::boundary_of("multipart/form-data; boundary=----WebKitFormBoundaryAbC123"),
              "----WebKitFormBoundaryAbC123");
    // The media type matches case-insensitively, other parameters may come before the boundary,
    // and a quoted value keeps its inner space.
    EXPECT_EQ(MultipartParser::boundary_of("Multipart/Form-Data; charset=utf-8; boundary=\"q u\""), "q u");
    EXPECT_FALSE(MultipartParser::boundary_of("application/json"));
    EXPECT_FALSE(MultipartParser::boundary_of("multipart/form-data"));
    // A 71-character boundary is refused; RFC 2046 allows at most 70.
    EXPECT_FALSE(MultipartParser::boundary_of("multipart/form-data; boundary=" + std::string(71, 'a')));
}

}  // namespace
}  // namespace tesmora
