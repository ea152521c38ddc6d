/*
 * Tests the asset server against the UI build compiled into the executable: the page and its
 * policy header, the fallback of unknown paths to the page, the content type of each built asset,
 * and the mapping of extensions to types. Each fixture test registers the embedded resources
 * before serving, and built_assets lists the real files under /assets/, so the test follows
 * whatever the build produced.
 */
#include "asset_server.hpp"
#include "app_config.hpp"
#include "resources.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace tesmora {
namespace {

// Copies the GBytes body into a string so that tests can search it.
std::string body_of(const Asset& asset) {
    gsize size = 0;
    auto data = static_cast<const char*>(g_bytes_get_data(asset.body.get(), &size));
    return std::string(data, size);
}

std::string header(const Asset& asset, std::string_view name) {
    for (const auto& [key, value] : asset.headers) {
        // Returns the first header with exactly this name, or an empty string when none matches.
        if (key == name) return value;
    }
    return "";
}

// The built UI's files under /assets/, as compiled into the executable.
std::vector<std::string> built_assets() {
    register_embedded_resources();
    std::string directory = std::string(config::ui_resource_root) + "/assets/";
    char** names = g_resources_enumerate_children(directory.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    std::vector<std::string> assets;
    // A null list, as when the directory is absent, yields no assets, which the test then rejects
    // with ASSERT_FALSE.
    for (char** name = names; name != nullptr && *name != nullptr; ++name)
        assets.push_back("/assets/" + std::string(*name));
    g_strfreev(names);
    return assets;
}

class AssetServerTest : public ::testing::Test {
protected:
    void SetUp() override { register_embedded_resources(); }
    AssetServer server_{std::string(config::ui_resource_root)};
};

TEST_F(AssetServerTest, ThePageCarriesThePolicyHeader) {
    auto page = server_.serve("/index.html");
    EXPECT_EQ(page.path, "/index.html");
    EXPECT_EQ(page.content_type, "text/html");
    EXPECT_EQ(header(page, "Content-Security-Policy"), config::content_security_policy);
    auto html = body_of(page);
    // The checks cover the title, the app mount element and the script and stylesheet links the
    // build places under /assets/.
    EXPECT_NE(html.find("<title>Tesmora</title>"), std::string::npos);
    EXPECT_NE(html.find(R"(<div id="app"></div>)"), std::string::npos);
    EXPECT_NE(html.find(R"(<script type="module" crossorigin src="/assets/)"), std::string::npos);
    EXPECT_NE(html.find(R"(<link rel="stylesheet" crossorigin href="/assets/)"), std::string::npos);
}

TEST_F(AssetServerTest, UnknownPathsFallBackToThePage) {
    // Bare and trailing-slash directory paths, dot segments, a relative path and a script outside
    // /assets/ all fall back to the page.
    for (std::string_view path : {"/", "", "/settings/profile", "/assets", "/assets/", "/assets/missing.js",
                                  "/assets/../index.html", "/./index.html", "index.html", "/scripts/bridge.js"}) {
        auto asset = server_.serve(path);
        EXPECT_EQ(asset.path, "/index.html") << path;
        EXPECT_EQ(header(asset, "Content-Security-Policy"), config::content_security_policy) << path;
    }
}

TEST_F(AssetServerTest, BuiltAssetsAreServedWithTheirTypes) {
    auto assets = built_assets();
    ASSERT_FALSE(assets.empty());
    int scripts = 0;
    int stylesheets = 0;
    for (const auto& path : assets) {
        auto asset = server_.serve(path);
        EXPECT_EQ(asset.path, path);
        EXPECT_GT(g_bytes_get_size(asset.body.get()), 0U);
        EXPECT_TRUE(asset.headers.empty()) << "only documents carry the policy: " << path;
        if (path.ends_with(".js")) {
            ++scripts;
            EXPECT_EQ(asset.content_type, "text/javascript");
        } else if (path.ends_with(".css")) {
            ++stylesheets;
            EXPECT_EQ(asset.content_type, "text/css");
        }
    }
    // The build is expected to emit exactly one stylesheet and at least one script.
    EXPECT_GE(scripts, 1);
    EXPECT_EQ(stylesheets, 1);
}

TEST(ContentType, ByExtension) {
    std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"/a.html", "text/html"},   {"/a.js", "text/javascript"},    {"/a.mjs", "text/javascript"},
        {"/a.css", "text/css"},     {"/a.wasm", "application/wasm"}, {"/a.svg", "image/svg+xml"},
        {"/a.woff2", "font/woff2"}, {"/a.json", "application/json"}, {"/noext", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace tesmora
