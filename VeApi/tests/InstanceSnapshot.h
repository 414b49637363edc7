#pragma once

#include "VeApi/Instance.h"
#include "VeApi/Internal/Activity.h"
#include "VeApi/Internal/ActivityChannel.h"
#include "VeApi/Internal/Counter.h"
#include "VeApi/Internal/Output/InstanceVisitor.h"
#include "VeApi/Internal/RecurringActivityTable.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kesh::test {

struct OpenActivity {
    std::string name;  // of its recurring activity
    uint64_t id;
    bool operator==(OpenActivity const&) const = default;
};

// What an instance holds, taken by a replay: the open activities of each channel, oldest
// first, by channel name, and the counters' values by name.
struct InstanceSnapshot final : InstanceVisitor {
    // False while an event kept the replay out; the caller tries again.
    bool Take(Instance& instance) { return instance.TryAccept(*this); }

    void Visit(Time, Counter const& counter) override {
        counters[counter.GetName().GetStdString()] = counter.GetValue();
        counterIDs[counter.GetName().GetStdString()] = counter.GetID();
    }
    void Visit(Time time, ActivityChannel const& channel) override {
        current = &channels[channel.GetName().GetStdString()];
        channelIDs[channel.GetName().GetStdString()] = channel.GetID();
        channel.Accept(time, *this);
    }
    void Visit(Time, ActivityChannel const&, Activity const& activity) override {
        auto entry = RecurringActivityTable::Instance().FindEntry(activity.GetRecurringActivityID());
        current->push_back({entry ? entry->name.GetStdString() : "?", activity.GetID()});
    }

    std::map<std::string, std::vector<OpenActivity>> channels;
    std::map<std::string, uint16_t> channelIDs;
    std::map<std::string, float> counters;
    std::map<std::string, uint16_t> counterIDs;
    std::vector<OpenActivity>* current = nullptr;
};

}  // namespace kesh::test
