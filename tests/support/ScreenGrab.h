#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <vector>

namespace kesh::test {

// The pixels of a rectangle of the test X server's screen, as 0xRRGGBB, read from its root
// window: what the user sees there, windows of other processes and the GPU views' X11 child
// windows included (the server runs no compositor). Empty when the screen can't be read.
class ScreenGrab {
public:
    explicit ScreenGrab(juce::Rectangle<int> area);

    bool IsValid() const { return !pixels.empty(); }
    // At a position inside the rectangle, from its top-left corner.
    uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y * size.x + x)]; }
    // The topmost row, from the rectangle's top, that holds a pixel of the colour within
    // `tolerance` per channel; -1 when none does.
    int FirstRowWith(uint32_t rgb, int tolerance) const;

private:
    juce::Point<int> size;
    std::vector<uint32_t> pixels;
};

}  // namespace kesh::test
