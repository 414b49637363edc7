#pragma once

#include "VeApi/Internal/Identifiers.h"
#include "kesh-core/Time.h"

#include <cstdint>

namespace kesh {

// An arrow from the innermost open activity of one channel to that of another. Stack levels
// count from 0 for a channel's outermost activity; the stop side is unset until Stop.
class Flow {
public:
    Flow() = default;
    Flow(uint64_t flowID, uint16_t startChannel, Time start, uint8_t startLevel)
        : id(flowID), startChannelID(startChannel), startTime(start), startStackLevel(startLevel) {}

    void Stop(uint16_t stopChannel, Time stop, uint8_t stopLevel) {
        stopChannelID = stopChannel;
        stopTime = stop;
        stopStackLevel = stopLevel;
    }

    uint64_t GetID() const { return id; }
    uint16_t GetStartChannelID() const { return startChannelID; }
    Time GetStartTime() const { return startTime; }
    uint8_t GetStartStackLevel() const { return startStackLevel; }
    uint16_t GetStopChannelID() const { return stopChannelID; }
    Time GetStopTime() const { return stopTime; }
    uint8_t GetStopStackLevel() const { return stopStackLevel; }

private:
    uint64_t id = kInvalidFlowID;
    uint16_t startChannelID = kInvalidID;
    Time startTime;
    uint8_t startStackLevel = 0;
    uint16_t stopChannelID = kInvalidID;
    Time stopTime;
    uint8_t stopStackLevel = 0;
};

}  // namespace kesh
