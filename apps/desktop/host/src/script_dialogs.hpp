#pragma once
// alert(), confirm() and prompt() as native GTK dialogs rather than WebKit's in-view overlay.

#include <webkit2/webkit2.h>

namespace tesmora {

// A "script-dialog" handler: answers the dialog asynchronously and returns TRUE.
gboolean show_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer);

}  // namespace tesmora
