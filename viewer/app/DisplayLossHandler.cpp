/*
 * Chains a handler into Xlib's process-wide I/O error hook. The hook passes no user data, so the
 * callback and the replaced handler sit in file-level variables that the constructor fills and the
 * destructor clears.
 */
#include "viewer/app/DisplayLossHandler.h"

#include "kesh-core/Logging/Logger.h"

#include <X11/Xlib.h>

#include <atomic>
#include <utility>

namespace kesh {
namespace {

std::function<void()> saveOnLoss;
XIOErrorHandler replaced = nullptr;
// Clear from the start (C++20).
std::atomic_flag handled;

int HandleLostDisplay(Display* display) {
    // Every later call on the broken connection comes here again.
    if (!handled.test_and_set()) {
        // The flag is already set here, so an X call that fails during the save goes straight to
        // the replaced handler.
        char const* name = display != nullptr ? DisplayString(display) : nullptr;
        Logger::Instance().Print(LogLevel::Error, "Lost the connection to the X display '", name != nullptr ? name : "",
                                 "' (its server ended); saving the settings and quitting.");
        if (saveOnLoss)
            saveOnLoss();
    }
    return replaced != nullptr ? replaced(display) : 0;
}

}  // namespace

DisplayLossHandler::DisplayLossHandler(std::function<void()> saveWhatCanBeSaved) {
    saveOnLoss = std::move(saveWhatCanBeSaved);
    replaced = XSetIOErrorHandler(&HandleLostDisplay);
}

DisplayLossHandler::~DisplayLossHandler() {
    XIOErrorHandler const current = XSetIOErrorHandler(replaced);
    // Xlib tells the current handler only by swapping it, so one that was set later is put back
    // here.
    if (current != &HandleLostDisplay)
        XSetIOErrorHandler(current);
    replaced = nullptr;
    saveOnLoss = nullptr;
}

}  // namespace kesh
