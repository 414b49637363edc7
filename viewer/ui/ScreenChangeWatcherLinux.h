#pragma once

#include <functional>
#include <memory>

namespace kesh {

// Calls back on the message thread when the X screen changes its size or layout (RandR), which
// JUCE 7.0.5 on Linux never notices: its displays keep the sizes they had at start. Listens on
// a connection of its own to the server, which the message loop watches; without a server or
// the RandR extension it never calls. Message thread.
class ScreenChangeWatcherLinux {
public:
    explicit ScreenChangeWatcherLinux(std::function<void()> changed);
    ~ScreenChangeWatcherLinux();
    ScreenChangeWatcherLinux(ScreenChangeWatcherLinux const&) = delete;
    ScreenChangeWatcherLinux& operator=(ScreenChangeWatcherLinux const&) = delete;

private:
    struct Pimpl;
    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
