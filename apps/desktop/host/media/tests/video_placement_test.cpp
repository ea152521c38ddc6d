// Where pictures go: object-fit, page zoom, and clipping to the element, its ancestors and the view.
#include <gtest/gtest.h>

#include "video_placement.hpp"

using namespace tesmora::media;

namespace {

ElementLayout at(Box box, Fit fit, std::optional<Box> clip = std::nullopt) {
    ElementLayout layout;
    layout.box = box;
    layout.clip = clip;
    layout.fit = fit;
    return layout;
}

}  // namespace

TEST(VideoPlacement, FitsThePictureAsObjectFitDoes) {
    // A 640x480 picture in a 400x200 element at (10, 20), view 1000x1000.
    struct Case {
        Fit fit;
        Box picture;
        PixelBox visible;
    };
    const Case cases[] = {
        {Fit::fill, {10, 20, 400, 200}, {10, 20, 400, 200}},
        {Fit::contain, {10 + (400 - 266.666) / 2, 20, 266.666, 200}, {77, 20, 266, 200}},
        {Fit::cover, {10, 20 + (200 - 300) / 2.0, 400, 300}, {10, 20, 400, 200}},
        {Fit::none, {10 + (400 - 640) / 2.0, 20 + (200 - 480) / 2.0, 640, 480}, {10, 20, 400, 200}},
        {Fit::scale_down, {10 + (400 - 266.666) / 2, 20, 266.666, 200}, {77, 20, 266, 200}},
    };
    for (const auto& c : cases) {
        auto p = place_video(at({10, 20, 400, 200}, c.fit), 640, 480, 1.0, 1000, 1000);
        ASSERT_TRUE(p) << static_cast<int>(c.fit);
        EXPECT_NEAR(p->picture.x, c.picture.x, 0.01);
        EXPECT_NEAR(p->picture.y, c.picture.y, 0.01);
        EXPECT_NEAR(p->picture.width, c.picture.width, 0.01);
        EXPECT_NEAR(p->picture.height, c.picture.height, 0.01);
        EXPECT_EQ(p->visible, c.visible) << static_cast<int>(c.fit);
    }
    // scale-down keeps a small picture at its own size.
    auto small = place_video(at({0, 0, 400, 200}, Fit::scale_down), 100, 50, 1.0, 1000, 1000);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->visible, (PixelBox{150, 75, 100, 50}));
}

TEST(VideoPlacement, ScalesCssPixelsByTheZoom) {
    auto p = place_video(at({10, 20, 100, 50}, Fit::fill), 640, 480, 1.5, 1000, 1000);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->visible, (PixelBox{15, 30, 150, 75}));
}

TEST(VideoPlacement, ClipsToTheViewAndTheAncestorsClip) {
    // Half scrolled out of the view at the top left.
    auto view = place_video(at({-50, -20, 100, 40}, Fit::fill), 640, 480, 1.0, 300, 200);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->visible, (PixelBox{0, 0, 50, 20}));
    EXPECT_EQ(view->picture, (Box{-50, -20, 100, 40}));
    // Past the bottom right.
    auto far = place_video(at({250, 180, 100, 40}, Fit::fill), 640, 480, 1.0, 300, 200);
    ASSERT_TRUE(far);
    EXPECT_EQ(far->visible, (PixelBox{250, 180, 50, 20}));
    // A scrolling ancestor shows only its own box.
    auto clipped = place_video(at({0, 0, 100, 100}, Fit::fill, Box{0, 60, 300, 100}), 640, 480, 1.0, 300, 200);
    ASSERT_TRUE(clipped);
    EXPECT_EQ(clipped->visible, (PixelBox{0, 60, 100, 40}));
}

TEST(VideoPlacement, LeavesHolesForPageContentAbove) {
    // Element at (10, 20) 200x100 CSS px, zoom 1.5, view 300x200: visible part (15, 30) 285x150.
    ElementLayout layout = at({10, 20, 200, 100}, Fit::fill);
    layout.holes = {
        {10, 20, 50.2, 10},    // a label at the top left: rounded outwards
        {10.1, 20.1, 10, 10},  // a fractional start rounds down
        {190, 100, 100, 100},  // sticks out of the element and the view: cut to the visible part
        {-100, -100, 50, 50},  // elsewhere on the page: dropped
        {50, 50, 0, 10},       // empty: dropped
        {1e300, 1e300, 1e300, 1e300},
    };
    auto p = place_video(layout, 640, 480, 1.5, 300, 200);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->visible, (PixelBox{15, 30, 285, 150}));
    const std::vector<PixelBox> holes{{15, 30, 76, 15}, {15, 30, 16, 16}, {285, 150, 15, 30}};
    EXPECT_EQ(p->holes, holes);
    // A hole covering everything leaves no picture to draw but the placement stays (the page shows).
    layout.holes = {{0, 0, 1000, 1000}};
    auto covered = place_video(layout, 640, 480, 1.5, 300, 200);
    ASSERT_TRUE(covered);
    EXPECT_EQ(covered->holes, (std::vector<PixelBox>{{15, 30, 285, 150}}));
    // Placements differ when only the holes do, so the host redraws when a label comes or goes.
    layout.holes.clear();
    EXPECT_NE(place_video(layout, 640, 480, 1.5, 300, 200), covered);
}

TEST(VideoPlacement, ShowsNothingWithoutABoxAFrameOrAVisiblePart) {
    EXPECT_FALSE(place_video(ElementLayout{}, 640, 480, 1.0, 300, 200));
    EXPECT_FALSE(place_video(at({0, 0, 100, 100}, Fit::fill), 0, 0, 1.0, 300, 200));        // no frame yet
    EXPECT_FALSE(place_video(at({0, 0, 0, 100}, Fit::fill), 640, 480, 1.0, 300, 200));      // zero size
    EXPECT_FALSE(place_video(at({400, 0, 100, 100}, Fit::fill), 640, 480, 1.0, 300, 200));  // outside the view
    EXPECT_FALSE(place_video(at({0, 0, 100, 100}, Fit::fill, Box{0, 200, 50, 50}), 640, 480, 1.0, 300, 200));
    EXPECT_FALSE(place_video(at({1e300, 1e300, 1e300, 1e300}, Fit::cover), 640, 480, 1.0, 300, 200));  // far away
}

TEST(VideoPlacement, ReadsTheCssKeywords) {
    EXPECT_EQ(parse_fit("cover"), Fit::cover);
    EXPECT_EQ(parse_fit("fill"), Fit::fill);
    EXPECT_EQ(parse_fit("none"), Fit::none);
    EXPECT_EQ(parse_fit("scale-down"), Fit::scale_down);
    EXPECT_EQ(parse_fit("contain"), Fit::contain);
    EXPECT_EQ(parse_fit("bogus"), Fit::contain);
}
