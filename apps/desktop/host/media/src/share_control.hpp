#pragma once
// The host's own sharing control: while the screen is captured, a small window of its own (apart
// from the main window, so the page cannot hide or fake it) says so and lets the user stop sharing.
#include <gtk/gtk.h>

#include <functional>
#include <string_view>

namespace tesmora::media {

class ShareControl {
public:
    // `on_stop` runs on the main thread when the user presses "Stop sharing".
    explicit ShareControl(std::function<void()> on_stop);
    ~ShareControl();
    ShareControl(const ShareControl&) = delete;
    ShareControl& operator=(const ShareControl&) = delete;

    // Shows the control when a capture starts; `sharing == false` (the last capture stopped) removes
    // it. Without a display there is nothing to show.
    void set_sharing(bool sharing);
    bool shown() const;

    // Presses "stop" or "hide" exactly as a click does; false when the control is not shown or the
    // button is unknown. Only automated window tests use it.
    bool press(std::string_view button);

private:
    void build();
    void destroy();

    std::function<void()> on_stop_;
    GtkWidget* window_ = nullptr;
    GtkWidget* stop_ = nullptr;
    GtkWidget* hide_ = nullptr;
};

}  // namespace tesmora::media
