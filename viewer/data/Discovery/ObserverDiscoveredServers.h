#pragma once

namespace kesh {

// Told when the discovery service's list of servers changed, on the discovery thread with
// the service's lock held: it only marks work for the main thread as pending (the
// application's async updater), which then reads the list with GetServers. Several
// notifications before the main thread runs may give one update.
class ObserverDiscoveredServers {
public:
    virtual void DiscoveredServersChanged() = 0;

protected:
    ~ObserverDiscoveredServers() = default;
};

}  // namespace kesh
