/*
 * Paints the status panel from what the processor answers at that moment. A timer tick only
 * requests a repaint; `paint` then asks `statusDetail` for the header's right-hand line and
 * `displayState` for the body, and `lookOf` turns that state into words, a colour and perhaps a
 * hint. The hint decides the body's layout: one large text without it, two stacked texts with it.
 * The answers are fetched by separate calls, so one frame can mix slightly different moments.
 */
#include "PluginEditor.h"
#include "PluginProcessor.h"

namespace
{
// The u8 literals fit `const char*` only up to C++17; from C++20 they are `char8_t` and need a
// conversion or a compiler switch.
struct StateLook
{
    const char* text; // UTF-8
    juce::uint32 colour;
    const char* hint; // UTF-8, empty for none
};

using DisplayState = KestruneMonitorAudioProcessorEditor::DisplayState;

const StateLook& lookOf (DisplayState state)
{
    // In the order of DisplayState's values.
    static const StateLook looks[] {
        { u8"未连接", 0xFFF3F3F3, "" },
        { u8"等待连接", 0xFFC8C8C8, u8"请打开 Kestrune 设置 - 音频设置\uFF0C在下拉框中选择 Kestrune Monitor" },
        { u8"已连接", 0xFF4EC8FF, "" },
        { u8"使用中", 0xFFFFB347, "" },
    };
    // The index is unchecked: a new DisplayState value needs its row at the same position, as
    // `waiting` (1) takes the second.
    return looks[(std::size_t) state];
}

// Where it is missing (Linux), fontconfig's fallback supplies the glyphs.
const char* const chineseFace = "PingFang SC";
const char* const separator = u8"  \u00B7  ";
}

KestruneMonitorAudioProcessorEditor::KestruneMonitorAudioProcessorEditor (KestruneMonitorAudioProcessor& p)
    : AudioProcessorEditor (p), audioProcessor (p)
{
    setSize (560, 220);
    setResizable (false, false);
    startTimerHz (8);
}

// Needs no stopTimer: the juce::Timer base stops itself when destroyed.
KestruneMonitorAudioProcessorEditor::~KestruneMonitorAudioProcessorEditor() = default;

void KestruneMonitorAudioProcessorEditor::timerCallback() { repaint(); }

void KestruneMonitorAudioProcessorEditor::resized() {}

KestruneMonitorAudioProcessorEditor::DisplayState KestruneMonitorAudioProcessorEditor::displayState() const
{
    // Tested first, so it wins whatever the other accessors say.
    if (audioProcessor.alreadyInstantiated())
        return DisplayState::inUse;
    if (audioProcessor.isMonitorActive() && audioProcessor.appIsLive())
        return DisplayState::connected;
    // Reached with an active monitor when the application is not live. A live application without
    // an active monitor falls through to `notConnected`.
    if (audioProcessor.isMonitorActive())
        return DisplayState::waiting;
    return DisplayState::notConnected;
}

int KestruneMonitorAudioProcessorEditor::currentState() const { return (int) displayState(); }

juce::String kestrune::formatStatusDetail (const juce::String& layout, std::uint32_t sampleRate, int channels)
{
    auto text = layout;

    // The separator goes in only after existing text, so a missing layout leaves none in front: an
    // empty layout, 48000 and 2 give "48.0 kHz  ·  2 ch".
    const auto appendPiece = [&text] (const juce::String& piece)
    {
        if (text.isNotEmpty())
            text << juce::String::fromUTF8 (separator);
        text << piece;
    };

    if (sampleRate != 0)
        appendPiece (juce::String ((double) sampleRate / 1000.0, 1) + " kHz");

    if (channels != 0)
        appendPiece (juce::String (channels) + " ch");

    return text;
}

juce::String KestruneMonitorAudioProcessorEditor::statusDetail() const
{
    // Asked one after the other, in the order the line reads.
    const auto layout = audioProcessor.layoutDescription();
    const auto rate = audioProcessor.hostSampleRate();
    const auto channels = audioProcessor.negotiatedChannels();
    return kestrune::formatStatusDetail (layout, rate, channels);
}

void KestruneMonitorAudioProcessorEditor::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    const float w = bounds.getWidth();
    const float h = bounds.getHeight();
    const float hh = juce::jmin (44.0f, h);

    g.fillAll (juce::Colour (0xFF141414));

    g.setColour (juce::Colour (0xFF1C1C1C));
    g.fillRect (juce::Rectangle<float> (0.0f, 0.0f, w, hh));

    g.setColour (juce::Colour (0xFF2A2A2A));
    // The header's last pixel row, y 43 to 44 at full size, so the line stays clear of the body
    // that starts at `hh`.
    g.fillRect (juce::Rectangle<float> (0.0f, hh - 1.0f, w, 1.0f));

    g.setColour (juce::Colour (0xFF3B9DFF));
    g.fillEllipse (16.0f, 13.0f, 18.0f, 18.0f);
    g.setColour (juce::Colour (0xFF141414));
    // Shares the disc's centre (25, 22), since 16 + 9 = 21.5 + 3.5, which turns the disc into a
    // ring.
    g.fillEllipse (21.5f, 18.5f, 7.0f, 7.0f);

    g.setColour (juce::Colour (0xFFD0D0D0));
    g.setFont (juce::FontOptions (15.0f, juce::Font::plain));
    g.drawText ("Kestrune  Monitor", juce::Rectangle<float> (40.0f, 11.0f, 220.0f, 22.0f),
                juce::Justification::centredLeft, false);

    if (const auto detail = statusDetail(); detail.isNotEmpty())
    {
        g.setColour (juce::Colour (0xFF8D8D8D));
        g.setFont (juce::FontOptions (12.0f, juce::Font::plain));
        // At width 560 this spans x 280 to 544, clear of the title, which ends at 260.
        g.drawText (detail, juce::Rectangle<float> (w - 280.0f, 12.0f, 264.0f, 20.0f),
                    juce::Justification::centredRight, false);
    }

    const auto& look = lookOf (displayState());
    const auto stateText = juce::String::fromUTF8 (look.text);
    const auto hint = juce::String::fromUTF8 (look.hint);
    const juce::Rectangle<float> body (0.0f, hh, w, h - hh);

    g.setColour (juce::Colour (look.colour));

    if (hint.isEmpty())
    {
        g.setFont (juce::FontOptions (chineseFace, 56.0f, juce::Font::bold));
        g.drawText (stateText, body, juce::Justification::centred, false);
        return;
    }

    // At 560 by 220 this is 504 by 160 from (28, 52); jmax keeps a smaller panel from giving
    // negative sizes.
    const juce::Rectangle<float> area (28.0f, hh + 8.0f, juce::jmax (0.0f, w - 56.0f),
                                       juce::jmax (0.0f, h - hh - 16.0f));
    // The state text gets up to 72 of the height and the hint the rest, here 88; in an area of 72
    // or less the hint's box has no height.
    const float s = juce::jmin (72.0f, area.getHeight());
    const juce::Rectangle<float> stateBox (area.getX(), area.getY(), area.getWidth(), s);
    const juce::Rectangle<float> hintBox (area.getX(), area.getY() + s, area.getWidth(), area.getHeight() - s);

    g.setFont (juce::FontOptions (chineseFace, 40.0f, juce::Font::bold));
    g.drawText (stateText, stateBox, juce::Justification::centredBottom, false);

    g.setColour (juce::Colour (0xFFA8A8A8));
    g.setFont (juce::FontOptions (chineseFace, 15.0f, juce::Font::plain));
    // Top-aligned under bottom-aligned state text, so the two meet at the boxes' shared edge; the
    // hint may wrap to three lines.
    g.drawFittedText (hint, hintBox.toNearestInt(), juce::Justification::centredTop, 3);
}
