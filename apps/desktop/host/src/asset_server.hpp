#pragma once
// Answers requests of the page's scheme from the UI build compiled into the executable.

#include <glib.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesmora {

struct BytesDeleter {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesDeleter>;

struct Asset {
    std::string path;  // the asset actually served, e.g. "/index.html" for an unknown path
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    BytesPtr body;
};

class AssetServer {
public:
    // `resource_root` is the GResource directory holding the UI build (index.html, assets/…).
    explicit AssetServer(std::string resource_root);

    // Any path that is not an embedded file (including "/" and directories) serves "/index.html".
    // Throws std::runtime_error only when the page itself is missing from the executable.
    Asset serve(std::string_view request_path) const;

private:
    BytesPtr lookup(std::string_view path) const;
    std::string root_;
};

// The MIME type for a file name, by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace tesmora
