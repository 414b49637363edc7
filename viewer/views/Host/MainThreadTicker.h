#pragma once

#include <juce_events/juce_events.h>

namespace kesh {

// Drives the core's main-thread services from JUCE's message loop: on each tick the timer
// manager's timers, then the async callbacks (the output manager destroys retired outputs
// there, and lost swapchains are retried from its timers). Made on JUCE's message thread,
// which thereby becomes the core's main thread if nothing claimed it before.
class MainThreadTicker : private juce::Timer {
public:
    explicit MainThreadTicker(int intervalMilliseconds = 10);
    ~MainThreadTicker() override;

    // One tick now.
    void Tick();

private:
    void timerCallback() override { Tick(); }
};

}  // namespace kesh
