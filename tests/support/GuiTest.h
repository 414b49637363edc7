#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace juce {
class Colour;
class Component;
class Image;
}  // namespace juce

// Helpers of the suites that drive JUCE components (kesh_add_tests ... GUI): their main runs
// JUCE's message loop on the test thread, on the test run's Xvfb.
namespace kesh::test {

// Runs the message loop in short slices until `done` is true or the time is up; the last
// answer of `done`. Giving up, it says on standard error how long its longest slice took and
// whether the loop had been told to stop.
bool PumpUntil(std::function<bool()> const& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs the message loop for the given time.
void PumpFor(std::chrono::milliseconds time);

// The component and its children drawn into an image of its size at scale 1, off screen.
juce::Image Snapshot(juce::Component& component);

// Success when the pixel has the colour (alpha too), within `tolerance` per channel. On
// failure the image is written as "<test>-<x>-<y>.png" into the build's "test-failures"
// folder, named in the message.
testing::AssertionResult PixelIs(juce::Image const& image, int x, int y, juce::Colour const& expected,
                                 int tolerance = 0);

}  // namespace kesh::test
