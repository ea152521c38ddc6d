// The name a download is saved under never leaves the chosen folder.
#include "downloads.hpp"

#include <gtest/gtest.h>

namespace tesmora {
namespace {

// Each case pairs an offered name with the name saved on disk: directory parts split on either
// slash kind are dropped, and names that are only dots, end in a separator, or are empty or null
// become "download".
TEST(DownloadName, KeepsOnlyTheFileNamePart) {
    struct Case {
        const char* offered;
        const char* saved;
    };
    for (const auto& [offered, saved] : {
             Case{"tesmora-backup-codes.txt", "tesmora-backup-codes.txt"},
             Case{"../../.bashrc", ".bashrc"},
             Case{"/etc/passwd", "passwd"},
             Case{"folder\\evil.exe", "evil.exe"},
             Case{"..", "download"},
             Case{".", "download"},
             Case{"dir/", "download"},
             Case{"", "download"},
             Case{nullptr, "download"},
             Case{"photo 1.png", "photo 1.png"},
         }) {
        // The null case prints as "(none)" so the failure message never streams a null pointer.
        EXPECT_EQ(safe_download_name(offered), saved) << (offered != nullptr ? offered : "(none)");
    }
}

}  // namespace
}  // namespace tesmora
