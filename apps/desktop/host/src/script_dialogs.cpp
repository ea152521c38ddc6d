/*
 * Shows a page's alert, confirm, prompt and leave-page dialogs as modal GTK message dialogs and
 * answers WebKit once the user responds. show_script_dialog builds the dialog, takes a reference
 * on the WebKit dialog and hands it, with a prompt's entry, to on_response through a heap
 * OpenDialog. on_response copies the answer back, closes and releases the WebKit dialog, frees the
 * OpenDialog and destroys the GTK dialog.
 */
#include "script_dialogs.hpp"

#include "app_config.hpp"

#include <gtk/gtk.h>

namespace tesmora {
namespace {

struct OpenDialog {
    WebKitScriptDialog* script_dialog;
    GtkEntry* entry;  // prompt() only
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    // Any response other than OK, including closing the window, counts as a refusal, so confirm()
    // then answers false.
    bool accepted = response == GTK_RESPONSE_OK;
    switch (webkit_script_dialog_get_dialog_type(open->script_dialog)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(open->script_dialog, accepted);
            break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            // Leaving the text unset makes prompt() return null, as a cancelled prompt should.
            if (accepted) webkit_script_dialog_prompt_set_text(open->script_dialog, gtk_entry_get_text(open->entry));
            break;
        case WEBKIT_SCRIPT_DIALOG_ALERT: break;
    }
    // Closing tells WebKit the answer is final; the reference taken when the dialog opened is
    // released only after that.
    webkit_script_dialog_close(open->script_dialog);
    webkit_script_dialog_unref(open->script_dialog);
    delete open;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

gboolean show_script_dialog(WebKitWebView* view, WebKitScriptDialog* script_dialog, gpointer) {
    auto type = webkit_script_dialog_get_dialog_type(script_dialog);
    GtkWindow* parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                               webkit_script_dialog_get_message(script_dialog));
    gtk_window_set_title(GTK_WINDOW(dialog), config::main_window_title);
    if (!alert) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ? "_Leave" : "_OK",
                          GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

    // The reference keeps the WebKit dialog alive after this handler returns, until on_response
    // releases it.
    auto* open = new OpenDialog{webkit_script_dialog_ref(script_dialog), nullptr};
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        open->entry = GTK_ENTRY(gtk_entry_new());
        gtk_entry_set_text(open->entry, webkit_script_dialog_prompt_get_default_text(script_dialog));
        // Pressing Enter in the entry triggers the default OK response.
        gtk_entry_set_activates_default(open->entry, TRUE);
        gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))),
                          GTK_WIDGET(open->entry));
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
    gtk_widget_show_all(dialog);
    // TRUE tells WebKit this handler has taken the dialog, so WebKit shows nothing of its own.
    return TRUE;
}

}  // namespace tesmora
