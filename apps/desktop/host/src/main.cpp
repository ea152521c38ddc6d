#include "application.hpp"

#include <gtk/gtk.h>

int main(int argc, char** argv) {
    // WM_CLASS "tesmora"/"Tesmora", matched by the desktop file's StartupWMClass.
    g_set_prgname("tesmora");
    gdk_set_program_class("Tesmora");
    tesmora::Application application;
    return application.run(argc, argv);
}
