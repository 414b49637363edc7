#pragma once

#include "kesh-core/Time.h"

namespace kesh {

class Activity;
class ActivityChannel;
class Counter;

// Receives a replay of the instance's state (Instance::TryAccept): every counter, then every
// channel; a visitor that wants a channel's open activities asks the channel for them
// (ActivityChannel::Accept) from its channel visit. Every visit of one replay runs on the
// replaying thread and gets the time the replay began.
class InstanceVisitor {
public:
    virtual void Visit(Time time, Counter const& counter) = 0;
    virtual void Visit(Time time, ActivityChannel const& channel) = 0;
    virtual void Visit(Time time, ActivityChannel const& channel, Activity const& activity) = 0;

protected:
    ~InstanceVisitor() = default;
};

}  // namespace kesh
