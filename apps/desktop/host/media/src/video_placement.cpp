/*
 * Scales the page's element box from CSS to widget pixels and sizes the picture by object-fit,
 * centred in the element. The picture is cut to the element, the view and the ancestors' clip,
 * then rounded to a pixel rectangle. Holes are then scaled, cut to that rectangle and rounded
 * outwards. The helpers scaled and intersect work in doubles, and ints appear only after cutting.
 */
#include "video_placement.hpp"

#include <algorithm>
#include <cmath>

namespace tesmora::media {
namespace {

Box scaled(const Box& box, double scale) {
    return {box.x * scale, box.y * scale, box.width * scale, box.height * scale};
}

// With no overlap the size is 0, while x and y keep the larger of the two origins.
Box intersect(const Box& a, const Box& b) {
    const double left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const double right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
    return {left, top, std::max(0.0, right - left), std::max(0.0, bottom - top)};
}

// Page content above the picture: each hole cut to the visible part (so every coordinate fits an
// int) and rounded outwards, so no edge of the page content is painted over.
std::vector<PixelBox> holes_in(const std::vector<Box>& holes, double scale, const PixelBox& visible) {
    const Box bounds{double(visible.x), double(visible.y), double(visible.width), double(visible.height)};
    std::vector<PixelBox> result;
    for (const Box& hole : holes) {
        const Box cut = intersect(scaled(hole, scale), bounds);
        if (!(cut.width > 0 && cut.height > 0)) continue;
        // Outward rounding example: x 10.4 with width 5.2 gives left 10 and right ceil(15.6) = 16,
        // a width of 6.
        const int left = static_cast<int>(std::floor(cut.x)), top = static_cast<int>(std::floor(cut.y));
        const int right = static_cast<int>(std::ceil(cut.x + cut.width)),
                  bottom = static_cast<int>(std::ceil(cut.y + cut.height));
        result.push_back({left, top, right - left, bottom - top});
    }
    return result;
}

}  // namespace

// The match is case-sensitive, so "Cover" becomes contain.
Fit parse_fit(std::string_view keyword) {
    if (keyword == "cover") return Fit::cover;
    if (keyword == "fill") return Fit::fill;
    if (keyword == "none") return Fit::none;
    if (keyword == "scale-down") return Fit::scale_down;
    return Fit::contain;
}

std::optional<Placement> place_video(const ElementLayout& layout, int frame_width, int frame_height, double scale,
                                     int view_width, int view_height) {
    // A zero or negative scale would give no usable box.
    if (!layout.box || frame_width <= 0 || frame_height <= 0 || scale <= 0) return std::nullopt;
    const Box element = scaled(*layout.box, scale);
    if (element.width <= 0 || element.height <= 0) return std::nullopt;

    // The picture's size per object-fit, centred in the element (object-position's default).
    const double fw = frame_width, fh = frame_height;
    // Example: frame 640×480 in element 640×360 gives min(1, 0.75) = 0.75. The picture is then
    // 480×360, offset 80 from the left.
    const double contain = std::min(element.width / fw, element.height / fh);
    double width = element.width, height = element.height;
    switch (layout.fit) {
        case Fit::fill: break;
        case Fit::contain: width = fw * contain, height = fh * contain; break;
        case Fit::cover: {
            const double cover = std::max(element.width / fw, element.height / fh);
            width = fw * cover, height = fh * cover;
            break;
        }
        // The frame's own size in CSS pixels, turned into widget pixels.
        case Fit::none: width = fw * scale, height = fh * scale; break;
        case Fit::scale_down: {
            // The smaller of contain and none, so the picture shrinks to fit but never grows past
            // its natural size.
            const double factor = std::min(contain, scale);
            width = fw * factor, height = fh * factor;
            break;
        }
    }
    // For cover the offsets are negative; the intersection with the element below trims the
    // overflow.
    const Box picture{element.x + (element.width - width) / 2, element.y + (element.height - height) / 2, width,
                      height};

    Box shown = intersect(intersect(picture, element), Box{0, 0, double(view_width), double(view_height)});
    if (layout.clip) shown = intersect(shown, scaled(*layout.clip, scale));
    // Rounded only once inside the view, where every coordinate fits an int.
    if (shown.width <= 0 || shown.height <= 0) return std::nullopt;
    // Rounding to nearest can collapse a sliver under half a pixel, which the check below catches.
    const int left = static_cast<int>(std::lround(shown.x)), top = static_cast<int>(std::lround(shown.y));
    const int right = static_cast<int>(std::lround(shown.x + shown.width));
    const int bottom = static_cast<int>(std::lround(shown.y + shown.height));
    if (right <= left || bottom <= top) return std::nullopt;
    const PixelBox visible{left, top, right - left, bottom - top};
    // Holes are cut to the rounded visible rectangle, so they never reach outside it.
    return Placement{picture, visible, holes_in(layout.holes, scale, visible)};
}

}  // namespace tesmora::media
