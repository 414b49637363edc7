#pragma once

#include <functional>

namespace kesh {

// What the viewer does when its connection to the X display breaks (the server ended): Xlib
// ends the process with status 1 once its handler of that error returns, so this handler,
// chained before the one that was set (JUCE's, which stops the message loop), logs the cause
// and runs `saveWhatCanBeSaved` once, on the thread whose X call failed. One at a time; made and
// destroyed on the message thread.
class DisplayLossHandler {
public:
    explicit DisplayLossHandler(std::function<void()> saveWhatCanBeSaved);
    // Puts back the handler it replaced, unless another replaced it since.
    ~DisplayLossHandler();
    DisplayLossHandler(DisplayLossHandler const&) = delete;
    DisplayLossHandler& operator=(DisplayLossHandler const&) = delete;
};

}  // namespace kesh
