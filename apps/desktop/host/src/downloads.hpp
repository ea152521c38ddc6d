#pragma once
// What the page downloads: a `download` link or a file link asks where to save it in the desktop's
// save dialog and writes exactly the offered bytes there (a cancelled dialog writes nothing); a
// picture opened "in a new window" is shown in the desktop's image viewer from a temporary copy,
// removed when the program ends.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tesmora {

// The file name a download may be saved under: the offered name without any folder part, or
// "download" when nothing usable is left.
std::string safe_download_name(const char* suggested);

class Downloads {
public:
    // `test_destination`, for the window suite only: every file is written there without a dialog,
    // and a picture to open is written there as "opened-" + its name instead of being launched.
    Downloads(WebKitWebContext* context, GtkWindow* parent, std::optional<std::filesystem::path> test_destination);
    ~Downloads();
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    // A link the page opens in a new window: pictures are shown, anything else is saved.
    void open_in_new_window(WebKitWebView* view, const char* uri);

private:
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self);
    static void on_failed(WebKitDownload* download, GError*, gpointer);
    static void on_finished(WebKitDownload* download, gpointer self);

    void ask_where_to_save(WebKitDownload* download, const std::string& name);
    void save_for_viewing(WebKitDownload* download, const std::string& name);
    // The private temporary folder for pictures to view; empty when it cannot be made.
    const std::filesystem::path& picture_directory();

    WebKitWebContext* context_;
    GtkWindow* parent_;
    std::optional<std::filesystem::path> test_destination_;
    std::filesystem::path pictures_;  // created on first use
    gulong started_handler_ = 0;
};

}  // namespace tesmora
