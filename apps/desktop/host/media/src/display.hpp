#pragma once
// Video for the page's video elements, drawn natively: the newest frame of each attached element's
// track is painted over the web view at the element's place (as the page reports it), with the
// element's object-fit and stacking, leaving out the boxes of page content painted above the
// element so that content stays visible. The page learns each picture's size from "size"
// events.
#include <gst/gst.h>
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "track_source.hpp"
#include "video_placement.hpp"

namespace tesmora::media {

// Where pictures are drawn: over the overlay's children (the web view), after they have drawn.
// Without an overlay (tests without a window) frames are only measured.
struct VideoLayer {
    GtkOverlay* overlay = nullptr;
    std::function<double()> css_scale;  // widget pixels per CSS pixel (the page zoom)
};

class Display {
public:
    // Runs on the main thread when an element's picture gets a (new) size.
    using SizeSink = std::function<void(const std::string& element, int width, int height)>;

    Display(VideoLayer layer, SizeSink sink);
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    // Shows `track` in the element's place, instead of any earlier track; the layout stays.
    void attach(const std::string& element, std::shared_ptr<TrackSource> track);
    // Stops showing video in the element's place; the layout stays for a later track.
    void stop(const std::string& element);
    // Stops and forgets the element.
    void detach(const std::string& element);
    void detach_track(const std::string& track_id);
    void set_layout(const std::string& element, ElementLayout layout);
    void clear();
    std::size_t count() const { return outputs_.size(); }

private:
    struct Frames;
    struct Output;
    void remove(Output& output);
    void on_frame(const std::string& element);
    void place(Output& output);
    void invalidate(const std::optional<Placement>& placement);
    static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self);

    VideoLayer layer_;
    SizeSink sink_;
    gulong draw_handler_ = 0;
    std::map<std::string, std::unique_ptr<Output>> outputs_;
    std::map<std::string, ElementLayout> layouts_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tesmora::media
