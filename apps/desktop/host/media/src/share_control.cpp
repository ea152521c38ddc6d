#include "share_control.hpp"

namespace tesmora::media {

ShareControl::ShareControl(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {}

ShareControl::~ShareControl() { destroy(); }

void ShareControl::build() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Tesmora is sharing your screen.");
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_gravity(GTK_WINDOW(window_), GDK_GRAVITY_SOUTH);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    // Appearing must not take the keyboard from the window the user is typing in.
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    // Closing the control through the window manager only hides it, as "Hide" does.
    g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(row), 10);
    gtk_box_pack_start(GTK_BOX(row), gtk_label_new("Tesmora is sharing your screen."), FALSE, FALSE, 0);
    stop_ = gtk_button_new_with_label("Stop sharing");
    hide_ = gtk_button_new_with_label("Hide");
    gtk_style_context_add_class(gtk_widget_get_style_context(stop_), GTK_STYLE_CLASS_SUGGESTED_ACTION);
    gtk_box_pack_end(GTK_BOX(row), hide_, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(row), stop_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), row);

    g_signal_connect(stop_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         // The callback ends the captures, which removes this control: run it after the
                         // click's own handling is over.
                         auto* control = static_cast<ShareControl*>(self);
                         gtk_widget_hide(control->window_);
                         g_idle_add(
                             [](gpointer data) -> gboolean {
                                 auto* c = static_cast<ShareControl*>(data);
                                 if (c->on_stop_) c->on_stop_();
                                 return G_SOURCE_REMOVE;
                             },
                             control);
                     }),
                     this);
    g_signal_connect_swapped(hide_, "clicked", G_CALLBACK(gtk_widget_hide), window_);
    gtk_widget_show_all(row);
}

void ShareControl::destroy() {
    if (!window_) return;
    // A stop still waiting in the idle queue must not reach a control that is gone.
    while (g_idle_remove_by_data(this)) {
    }
    gtk_widget_destroy(window_);
    window_ = stop_ = hide_ = nullptr;
}

void ShareControl::set_sharing(bool sharing) {
    if (!sharing) return destroy();
    if (!gdk_display_get_default()) return;
    if (!window_) build();
    gtk_widget_show(window_);
}

bool ShareControl::shown() const { return window_ && gtk_widget_get_visible(window_); }

bool ShareControl::press(std::string_view button) {
    if (!shown()) return false;
    if (button == "stop") {
        gtk_button_clicked(GTK_BUTTON(stop_));
    } else if (button == "hide") {
        gtk_button_clicked(GTK_BUTTON(hide_));
    } else {
        return false;
    }
    return true;
}

}  // namespace tesmora::media
