/*
 * Hooks the downloads of one web context and routes each one when WebKit asks for its destination.
 * A download carrying the open mark with an image MIME type is written into a private temporary
 * folder and tagged with the viewer mark, and on "finished" that file is opened with the desktop's
 * default handler. With a test destination every file goes there without a dialog; otherwise a
 * native save dialog picks the target, and dismissing it cancels the download. The destructor
 * disconnects the context signal and deletes the temporary folder.
 */
#include "downloads.hpp"

#include <gio/gio.h>

#include <string_view>

namespace tesmora {
namespace {

// Marks a download started for a link opened in a new window (a picture is shown, not saved).
constexpr char open_mark[] = "tesmora-open-in-viewer";
// Key under which a download carries its viewer file path; the path still being present at
// "finished" is what launches the viewer.
constexpr char viewer_mark[] = "tesmora-viewer-file";

std::string file_uri(const std::filesystem::path& path) {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // A path that cannot be converted yields an empty string.
    std::string text = uri != nullptr ? uri : "";
    g_free(uri);
    return text;
}

std::string_view mime_type(WebKitDownload* download) {
    WebKitURIResponse* response = webkit_download_get_response(download);
    const char* type = response != nullptr ? webkit_uri_response_get_mime_type(response) : nullptr;
    // No response or no type gives "", which is_picture() rejects, so such a download is saved
    // rather than viewed.
    return type != nullptr ? type : "";
}

bool is_picture(WebKitDownload* download) { return mime_type(download).starts_with("image/"); }

// A picture offered without an extension (a blob's name is its random id) gets one from its type,
// so that the image viewer recognises it: "image/png" → ".png", "image/svg+xml" → ".svg".
std::string with_picture_extension(std::string name, std::string_view type) {
    if (name.find('.') != std::string::npos) return name;
    // When the type has no '/', find() returns npos and +1 wraps to 0, so the whole type is used;
    // "image/svg+xml" gives "svg+xml" and then "svg".
    std::string_view subtype = type.substr(type.find('/') + 1);
    subtype = subtype.substr(0, subtype.find_first_of("+;"));
    if (subtype.empty()) return name;
    // For example name "3f9a" with type "image/jpeg" becomes "3f9a.jpg"; "photo.png" is kept as it
    // is.
    return name + "." + (subtype == "jpeg" ? std::string("jpg") : std::string(subtype));
}

struct SaveRequest {
    WebKitDownload* download;
    GtkFileChooserNative* chooser;
};

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* request = static_cast<SaveRequest*>(data);
    // Any response other than accept, including closing the dialog, gives null and cancels the
    // download.
    char* uri = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog)) : nullptr;
    if (uri != nullptr) {
        // The dialog already asked before replacing an existing file.
        webkit_download_set_allow_overwrite(request->download, TRUE);
        webkit_download_set_destination(request->download, uri);
        g_free(uri);
    } else {
        webkit_download_cancel(request->download);
    }
    // Drops the references taken in ask_where_to_save() and frees the request, which this callback
    // owns.
    g_object_unref(request->download);
    g_object_unref(request->chooser);
    delete request;
}

}  // namespace

std::string safe_download_name(const char* suggested) {
    std::string name = suggested != nullptr ? suggested : "";
    // Strips folders of either separator: "../etc/x.png" becomes "x.png" and "C:\\tmp\\a.txt"
    // becomes "a.txt".
    if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
    // "." or ".." alone would name the folder itself or its parent, so they and an empty name
    // become "download".
    if (name.empty() || name == "." || name == "..") return "download";
    return name;
}

Downloads::Downloads(WebKitWebContext* context, GtkWindow* parent,
                     std::optional<std::filesystem::path> test_destination)
    : context_(context), parent_(parent), test_destination_(std::move(test_destination)) {
    // The handler id is kept so the destructor can disconnect it; context_ is used there, so the
    // context must outlive this object.
    started_handler_ = g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
}

Downloads::~Downloads() {
    g_signal_handler_disconnect(context_, started_handler_);
    // The folder exists only if a picture was ever opened; removal errors are ignored.
    if (!pictures_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(pictures_, ignored);
    }
}

void Downloads::open_in_new_window(WebKitWebView* view, const char* uri) {
    WebKitDownload* download = webkit_web_view_download_uri(view, uri);
    // The mark is set right after the download is created, before WebKit asks for its destination,
    // where on_decide_destination() reads it.
    g_object_set_data(G_OBJECT(download), open_mark, GINT_TO_POINTER(1));
    g_object_unref(download);
}

void Downloads::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
    // on_failed() only touches the download itself, so it gets no user data.
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), self);
}

// A failed or cancelled picture is not shown ("finished" follows "failed").
void Downloads::on_failed(WebKitDownload* download, GError*, gpointer) {
    // Clearing the path makes on_finished() skip the launch.
    g_object_set_data(G_OBJECT(download), viewer_mark, nullptr);
}

gboolean Downloads::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self) {
    auto* downloads = static_cast<Downloads*>(self);
    std::string name = safe_download_name(suggested);
    // Both tests are needed: a non-picture opened in a new window falls through to the normal
    // saving path.
    if (g_object_get_data(G_OBJECT(download), open_mark) != nullptr && is_picture(download)) {
        downloads->save_for_viewing(download, name);
    } else if (downloads->test_destination_) {
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, file_uri(*downloads->test_destination_ / name).c_str());
    } else {
        downloads->ask_where_to_save(download, name);
    }
    // TRUE tells WebKit the destination is decided here, even when the dialog sets it later.
    return TRUE;
}

void Downloads::ask_where_to_save(WebKitDownload* download, const std::string& name) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new("Save File", parent_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // The dialog confirms replacing a file, which is why on_save_response() then allows
    // overwriting.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder);
    }
    // The extra reference keeps the download alive until the dialog answers; the chooser's own
    // reference is released in the same callback.
    auto* request = new SaveRequest{WEBKIT_DOWNLOAD(g_object_ref(download)), chooser};
    g_signal_connect(chooser, "response", G_CALLBACK(on_save_response), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void Downloads::save_for_viewing(WebKitDownload* download, const std::string& name) {
    std::filesystem::path folder = test_destination_ ? *test_destination_ : picture_directory();
    // Empty when the temporary folder could not be made; the user is asked instead.
    if (folder.empty()) {
        ask_where_to_save(download, name);
        return;
    }
    std::string shown = with_picture_extension(name, mime_type(download));
    // For example test folder "/t" and "cat.png" give "/t/opened-cat.png"; without a test folder
    // the name is used unchanged.
    std::filesystem::path file = folder / (test_destination_ ? "opened-" + shown : shown);
    // A copy of the path is stored and is freed by g_free together with the download's data.
    g_object_set_data_full(G_OBJECT(download), viewer_mark, g_strdup(file.c_str()), g_free);
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, file_uri(file).c_str());
}

const std::filesystem::path& Downloads::picture_directory() {
    if (pictures_.empty()) {
        // Made once and reused; if creation fails, pictures_ stays empty and the next picture
        // tries again.
        if (char* made = g_dir_make_tmp("tesmora-pictures-XXXXXX", nullptr)) {
            pictures_ = made;
            g_free(made);
        }
    }
    return pictures_;
}

void Downloads::on_finished(WebKitDownload* download, gpointer self) {
    auto* downloads = static_cast<Downloads*>(self);
    auto* file = static_cast<const char*>(g_object_get_data(G_OBJECT(download), viewer_mark));
    // In test mode the file is left in place for the suite to check instead of being launched.
    if (file == nullptr || downloads->test_destination_) return;
    // No callback is given, so a launch failure goes unreported.
    g_app_info_launch_default_for_uri_async(file_uri(file).c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace tesmora
