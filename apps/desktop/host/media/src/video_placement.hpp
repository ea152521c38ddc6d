#pragma once
// Where a video picture goes on screen: the element's box as the page reports it (CSS pixels,
// relative to the view), its object-fit and the clip of its scrolling ancestors, turned into the
// picture's rectangle and the part of it that is visible in the view (widget pixels). The layout
// also carries the picture's place among the others (stacking) and the holes: boxes of page
// content painted above the element, where the picture is left out so the page shows through.
#include <optional>
#include <string_view>
#include <vector>

namespace tesmora::media {

struct Box {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Box&) const = default;
};

struct PixelBox {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelBox&) const = default;
};

enum class Fit { contain, cover, fill, none, scale_down };

// The CSS keyword ("contain", "cover", "fill", "none", "scale-down"); anything else is contain,
// the fit video elements have by default.
Fit parse_fit(std::string_view keyword);

struct ElementLayout {
    std::optional<Box> box;   // none: not rendered (display:none, hidden, zero size, removed)
    std::optional<Box> clip;  // the part of the page the element's ancestors let through
    Fit fit = Fit::contain;
    int stack = 0;           // pictures with higher values are drawn over lower ones
    std::vector<Box> holes;  // page content above the element (CSS pixels, like box)
    bool operator==(const ElementLayout&) const = default;
};

struct Placement {
    Box picture;                  // the whole picture, widget pixels, relative to the view
    PixelBox visible;             // what of it shows: inside the element, the clip and the view
    std::vector<PixelBox> holes;  // parts of `visible` left to the page, rounded outwards
    bool operator==(const Placement&) const = default;
};

// Nothing when no frame size is known yet or nothing of the picture would be visible. `scale` is
// widget pixels per CSS pixel (the page zoom).
std::optional<Placement> place_video(const ElementLayout& layout, int frame_width, int frame_height, double scale,
                                     int view_width, int view_height);

}  // namespace tesmora::media
