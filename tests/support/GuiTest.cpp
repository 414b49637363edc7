/*
 * Pumps JUCE's message loop for tests and compares pixels of component snapshots. PumpUntil is the
 * core: it alternates between asking the condition and running a short slice of the loop, and
 * PumpFor is the same loop with the clock as its condition. Snapshot and PixelIs work as a pair,
 * the second saving the image of the first when a pixel differs.
 */
#include "tests/support/GuiTest.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

namespace kesh::test {

bool PumpUntil(std::function<bool()> const& done, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    juce::MessageManager* const loop = juce::MessageManager::getInstance();
    auto const start = Clock::now();
    auto const deadline = start + timeout;
    Clock::duration longestSlice{};
    while (!done()) {
        Clock::time_point const sliceStart = Clock::now();
        // The time is checked only between slices, so a handler that blocks can carry the call
        // past its time-out.
        if (sliceStart >= deadline) {
            // Asked once more because time may have passed since the loop's own check, for example
            // while the process was held stopped.
            if (done())
                return true;
            // What held the condition back: one slice that ran far over its time (a handler
            // that blocked, or the process held stopped), or a loop told to stop, which then
            // takes no more messages.
            std::fprintf(stderr, "PumpUntil: gave up after %lld ms; the longest slice of the message loop took %lld ms%s\n",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(sliceStart - start).count()),
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longestSlice).count()),
                         loop->hasStopMessageBeenSent() ? "; the loop has been told to stop" : "");
            return false;
        }
        loop->runDispatchLoopUntil(5);
        longestSlice = std::max(longestSlice, Clock::now() - sliceStart);
    }
    return true;
}

void PumpFor(std::chrono::milliseconds time) {
    auto const deadline = std::chrono::steady_clock::now() + time;
    // The extra second keeps the time-out behind the condition. For 200 ms the condition turns
    // true at 200 and giving up would come at 1200, so a normal end prints nothing.
    PumpUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, time + std::chrono::seconds(1));
}

juce::Image Snapshot(juce::Component& component) {
    return component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f);
}

testing::AssertionResult PixelIs(juce::Image const& image, int x, int y, juce::Colour const& expected, int tolerance) {
    // A point outside the image gets the default colour, transparent black, for the message. The
    // bounds are tested again below, or an expected transparent black would match a pixel that
    // does not exist.
    juce::Colour const actual = image.isValid() && image.getBounds().contains(x, y) ? image.getPixelAt(x, y)
                                                                                   : juce::Colour();
    auto const near = [&](juce::uint8 a, juce::uint8 b) { return std::abs(int(a) - int(b)) <= tolerance; };
    if (image.getBounds().contains(x, y) && near(actual.getAlpha(), expected.getAlpha()) &&
        near(actual.getRed(), expected.getRed()) && near(actual.getGreen(), expected.getGreen()) &&
        near(actual.getBlue(), expected.getBlue()))
        return testing::AssertionSuccess();

    testing::TestInfo const* test = testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there is no test info, hence the fallback name. Pixel (10, 20) of
    // test A.B gives "A.B-10-20.png".
    std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "snapshot";
    name += "-" + std::to_string(x) + "-" + std::to_string(y) + ".png";
    std::filesystem::path const folder(KESH_TEST_FAILURE_FOLDER);
    std::filesystem::create_directories(folder);
    juce::File const file(juce::String((folder / name).string()));
    // FileOutputStream appends to a file that exists, so an image left by an earlier run would
    // stay in front of the new one.
    file.deleteFile();
    bool written = false;
    if (image.isValid()) {
        juce::FileOutputStream stream(file);
        juce::PNGImageFormat png;
        written = stream.openedOk() && png.writeImageToStream(image, stream);
    }
    return testing::AssertionFailure() << "pixel (" << x << ", " << y << ") of the " << image.getWidth() << "x"
                                       << image.getHeight() << " snapshot is "
                                       << actual.toDisplayString(true).toStdString() << ", expected "
                                       << expected.toDisplayString(true).toStdString()
                                       << (written ? "; the snapshot is in " : "; could not write ")
                                       << file.getFullPathName().toStdString();
}

}  // namespace kesh::test
