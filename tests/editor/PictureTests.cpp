// The panel as a picture: each display state rendered headless from real
// conditions and probed at the geometry the panel fixes.
#include "PluginEditor.h"
#include "RegionFixture.h"
#include "Snapshot.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
using kestrune::host::Arrangement;
using kestrune::host::StatusScene;

constexpr juce::uint32 background = 0xFF141414;
constexpr juce::uint32 headerBand = 0xFF1C1C1C;
constexpr juce::uint32 separatorRow = 0xFF2A2A2A;
constexpr juce::uint32 dot = 0xFF3B9DFF;
constexpr juce::uint32 hintColour = 0xFFA8A8A8;

juce::uint32 at (const juce::Image& image, int x, int y) { return image.getPixelAt (x, y).getARGB(); }

int brightness (juce::uint32 argb)
{
    return juce::jmax ((int) (argb >> 16) & 0xFF, (int) (argb >> 8) & 0xFF, (int) argb & 0xFF);
}

// The bounding box and count of the pixels in `area` that satisfy `test`.
struct Ink
{
    int count = 0;
    juce::Rectangle<int> bounds;
};

Ink inkIn (const juce::Image& image, juce::Rectangle<int> area, const std::function<bool (juce::uint32)>& test)
{
    Ink ink;
    area = area.getIntersection (image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (test (at (image, x, y)))
            {
                const juce::Rectangle<int> pixel (x, y, 1, 1);
                ink.bounds = ink.count++ == 0 ? pixel : ink.bounds.getUnion (pixel);
            }
    return ink;
}

int differingPixels (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            count += at (a, x, y) != at (b, x, y);
    return count;
}

std::function<bool (juce::uint32)> is (juce::uint32 colour)
{
    return [colour] (juce::uint32 p) { return p == colour; };
}
std::function<bool (juce::uint32)> isNot (juce::uint32 colour)
{
    return [colour] (juce::uint32 p) { return p != colour; };
}

struct StateLook
{
    Arrangement arrangement;
    const char* name;
    juce::uint32 colour;
    int glyphs;
    float fontHeight;
    juce::Rectangle<int> textBox; // where the state text must lie
    bool hint;
};

std::ostream& operator<< (std::ostream& os, const StateLook& look) { return os << look.name; }

const juce::Rectangle<int> body (0, 44, 560, 176);

const StateLook looks[] {
    { Arrangement::inUse, "inuse", 0xFFFFB347, 3, 56.0f, { 0, 44, 560, 176 }, false },
    { Arrangement::connected, "connected", 0xFF4EC8FF, 3, 56.0f, { 0, 44, 560, 176 }, false },
    { Arrangement::waiting, "waiting", 0xFFC8C8C8, 4, 40.0f, { 28, 52, 504, 72 }, true },
    { Arrangement::notConnected, "notconnected", 0xFFF3F3F3, 3, 56.0f, { 0, 44, 560, 176 }, false },
};

class Picture : public kestrune::test::RegionTest, public ::testing::WithParamInterface<StateLook>
{
protected:
    void SetUp() override
    {
        RegionTest::SetUp();
        scene = std::make_unique<StatusScene> (GetParam().arrangement);
        ASSERT_TRUE (scene->problem().isEmpty()) << scene->problem();
        image = scene->render();
        ASSERT_EQ (image.getBounds(), juce::Rectangle<int> (0, 0, 560, 220));
    }

    void TearDown() override
    {
        scene.reset();
        RegionTest::TearDown();
    }

    std::unique_ptr<StatusScene> scene;
    juce::Image image;
};

TEST_P (Picture, HeaderBandDotAndBackgroundAreTheSameInEveryState)
{
    struct Probe
    {
        int x, y;
        juce::uint32 colour;
    };
    const Probe probes[] {
        { 0, 0, headerBand },
        { 300, 4, headerBand },
        { 559, 42, headerBand },
        { 8, 22, headerBand },
        { 0, 43, separatorRow },
        { 559, 43, separatorRow },
        { 0, 44, background },
        { 559, 219, background },
        { 6, 130, background },
        { 553, 60, background },
        // The pixels just inside and just outside each edge of the dot and its centre.
        { 15, 22, headerBand },
        { 34, 22, headerBand },
        { 25, 12, headerBand },
        { 25, 31, headerBand },
        { 17, 22, dot },
        { 32, 22, dot },
        { 25, 14, dot },
        { 25, 29, dot },
        { 20, 22, dot },
        { 29, 22, dot },
        { 25, 17, dot },
        { 25, 26, dot },
        { 22, 22, background },
        { 27, 22, background },
        { 25, 19, background },
        { 25, 24, background },
        { 25, 22, background },
    };
    for (const auto& p : probes)
        EXPECT_EQ (at (image, p.x, p.y), p.colour) << "(" << p.x << ", " << p.y << ")";

    EXPECT_EQ (inkIn (image, { 0, 43, 560, 1 }, isNot (separatorRow)).count, 0);
}

TEST_P (Picture, StateTextLiesInItsBoxInItsColour)
{
    const auto& look = GetParam();
    const auto text = inkIn (image, body, is (look.colour));

    // Silently missing CJK glyphs leave no pixels; each glyph is about an em wide.
    ASSERT_GT (text.count, 200);
    EXPECT_TRUE (look.textBox.contains (text.bounds)) << text.bounds.toString().toStdString();
    EXPECT_GE (text.bounds.getWidth(), (int) (0.7f * look.fontHeight * (float) look.glyphs));
    EXPECT_GE (text.bounds.getHeight(), (int) (0.6f * look.fontHeight));

    // Centred horizontally; centred or bottom-aligned vertically.
    EXPECT_NEAR (text.bounds.getCentreX(), look.textBox.getCentreX(), 4);
    if (look.hint)
    {
        EXPECT_NEAR (text.bounds.getBottom(), look.textBox.getBottom(), 0.3f * look.fontHeight);
    }
    else
        EXPECT_NEAR (text.bounds.getCentreY(), look.textBox.getCentreY(), 0.15f * look.fontHeight);
}

// Only the waiting state has a hint: grey text no brighter than its colour,
// from y = 124 down, on at most three lines, with the state text above it.
// Elsewhere the body holds the state text alone.
TEST_P (Picture, HintOnlyWhenWaitingBelowTheStateText)
{
    const auto& look = GetParam();
    const auto text = inkIn (image, body, is (look.colour));
    const auto allInk = inkIn (image, body, isNot (background));

    if (! look.hint)
    {
        EXPECT_TRUE (text.bounds.expanded (2).contains (allInk.bounds)) << allInk.bounds.toString().toStdString();
        return;
    }

    const juce::Rectangle<int> hintBox (28, 124, 504, 88);
    const auto hint = inkIn (image, { 0, 124, 560, 96 }, isNot (background));
    ASSERT_GT (hint.count, 100);
    EXPECT_TRUE (hintBox.contains (hint.bounds)) << hint.bounds.toString().toStdString();
    EXPECT_EQ (
        inkIn (image, hint.bounds, [] (juce::uint32 p) { return brightness (p) > brightness (hintColour); }).count, 0);
    EXPECT_GT (inkIn (image, hintBox, is (hintColour)).count, 0);
    EXPECT_LE (hint.bounds.getHeight(), (int) (3 * 15 * 1.5f));
    EXPECT_GT (hint.bounds.getWidth(), 350); // its Latin words alone span about 220
    EXPECT_LT (text.bounds.getBottom(), 124);
}

// The title starts at its box's left edge; the detail line ends at its box's
// right edge; both stay in their boxes and their colours.
TEST_P (Picture, TitleAndDetailLineKeepToTheirBoxes)
{
    const auto textInHeader = [] (juce::uint32 p) { return p != headerBand && p != separatorRow; };
    const auto title = inkIn (image, { 38, 0, 232, 43 }, textInHeader);
    const auto detail = inkIn (image, { 270, 0, 290, 43 }, textInHeader);

    ASSERT_GT (title.count, 50);
    EXPECT_TRUE (juce::Rectangle<int> (40, 11, 220, 22).contains (title.bounds))
        << title.bounds.toString().toStdString();
    EXPECT_LE (title.bounds.getX(), 43);
    EXPECT_EQ (inkIn (image, { 38, 0, 232, 43 }, [] (juce::uint32 p) { return brightness (p) > 0xD0; }).count, 0);

    ASSERT_GT (detail.count, 30);
    EXPECT_TRUE (juce::Rectangle<int> (280, 12, 264, 20).contains (detail.bounds))
        << detail.bounds.toString().toStdString();
    EXPECT_GE (detail.bounds.getRight(), 538);
    EXPECT_GT (detail.bounds.getX(), 290);
    EXPECT_EQ (inkIn (image, { 270, 0, 290, 43 }, [] (juce::uint32 p) { return brightness (p) > 0x8D; }).count, 0);
}

// Painted shorter than its header, the panel is all header: the same pixels
// as at full size above the separator, which moves up to the last row.
TEST_P (Picture, ShorterThanTheHeaderShowsTheHeaderOnly)
{
    auto& editor = *scene->editor();
    editor.setSize (560, 30);
    const auto shortImage = scene->render();
    ASSERT_EQ (shortImage.getBounds(), juce::Rectangle<int> (0, 0, 560, 30));

    EXPECT_EQ (differingPixels (shortImage, image, { 0, 0, 560, 29 }), 0);

    for (int x = 0; x < 560; ++x)
        if (at (image, x, 29) == headerBand)
        {
            EXPECT_EQ (at (shortImage, x, 29), separatorRow) << x;
        }
}

TEST_P (Picture, SnapshotCommandWritesThePanelAsPng)
{
    const auto& look = GetParam();
    scene.reset(); // the command arranges its own conditions

    const auto file = juce::File (KESTRUNE_SNAPSHOT_DIR).getChildFile (juce::String (look.name) + ".png");
    ASSERT_TRUE (file.getParentDirectory().createDirectory()); // the command makes no folder
    // This test holds the region for itself: the state is arranged on its /tmp.
    ASSERT_EQ (kestrune::host::runSnapshot ({ "--out", file.getFullPathName(), "--state", look.name },
                                            kestrune::host::StateTmp::asIs),
               0);

    // The same conditions give the same picture as the one rendered directly.
    const auto png = juce::ImageFileFormat::loadFrom (file);
    ASSERT_EQ (png.getBounds(), image.getBounds());
    EXPECT_EQ (differingPixels (png, image, image.getBounds()), 0);
}

INSTANTIATE_TEST_SUITE_P (States, Picture, ::testing::ValuesIn (looks),
                          [] (const auto& instance) { return std::string (instance.param.name); });

TEST (SnapshotCommand, RefusesBadArguments)
{
    const juce::StringArray cases[] {
        {},
        { "--out" },
        { "--state", "waiting" },
        { "--out", "x.png", "--state", "asleep" },
        { "--out", "x.png", "--rate", "fast" },
        { "--out", "x.png", "--loud" },
    };
    for (const auto& args : cases)
        EXPECT_EQ (kestrune::host::runSnapshot (args), 2) << args.joinIntoString (" ");
}

} // namespace
