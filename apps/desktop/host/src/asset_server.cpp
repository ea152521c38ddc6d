/*
 * Maps request paths of the page's scheme onto files under a GResource root compiled into the
 * executable. serve() looks the path up and falls back to the page when no file matches. It then
 * picks a MIME type from the served file's extension and adds the configured
 * Content-Security-Policy header to HTML answers.
 */
#include "asset_server.hpp"

#include "app_config.hpp"

#include <gio/gio.h>

#include <array>
#include <stdexcept>

namespace tesmora {
namespace {

constexpr std::string_view page_path = "/index.html";

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".wasm", "application/wasm"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
    }};
    // The suffix match is case-sensitive, so "logo.PNG" matches nothing and falls through to
    // application/octet-stream.
    for (const auto& [extension, type] : types) {
        if (ends_with(path, extension)) return type;
    }
    return "application/octet-stream";
}

AssetServer::AssetServer(std::string resource_root) : root_(std::move(resource_root)) {}

BytesPtr AssetServer::lookup(std::string_view path) const {
    // Only plain absolute paths name an asset; anything with "." or ".." segments is not one of ours.
    if (!path.starts_with('/') || path.find("/./") != std::string_view::npos ||
        path.find("/../") != std::string_view::npos || path.ends_with("/..") || path.ends_with("/.")) {
        // For example "/assets/../secret" or "/." is refused here, so serve() answers it with the
        // page instead.
        return nullptr;
    }
    // The root is joined as text: root "/app/ui" and path "/assets/a.js" look up
    // "/app/ui/assets/a.js".
    std::string resource = root_ + std::string(path);
    // A missing resource yields null here with its error discarded, which serve() reads as "not
    // embedded".
    return BytesPtr(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
}

Asset AssetServer::serve(std::string_view request_path) const {
    Asset asset;
    asset.path = std::string(request_path);
    asset.body = lookup(request_path);
    if (!asset.body) {
        // The path is switched too, so the content type and the policy header follow the page
        // rather than the requested name.
        asset.path = std::string(page_path);
        asset.body = lookup(page_path);
        if (!asset.body)
            throw std::runtime_error("the embedded page " + root_ + std::string(page_path) + " is missing");
    }
    asset.content_type = std::string(content_type_for(asset.path));
    // For example "/" is not a file, falls back to "/index.html", gets "text/html" and therefore
    // the policy header.
    if (asset.content_type == "text/html") {
        asset.headers.emplace_back("Content-Security-Policy", std::string(config::content_security_policy));
    }
    return asset;
}

}  // namespace tesmora
