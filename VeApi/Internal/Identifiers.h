#pragma once

#include <cstdint>

namespace kesh {

// Outputs, counters and activity channels of one instance share one 16-bit sequence.
inline constexpr uint16_t kInvalidID = 0xFFFF;
// Activity identifiers: the channel identifier in bits 48-63 over a per-channel sequence.
inline constexpr uint64_t kInvalidActivityID = ~uint64_t(0);
inline constexpr uint64_t kInvalidFlowID = ~uint64_t(0);
// Also marks an activity that has a name of its own.
inline constexpr uint32_t kInvalidRecurringActivityID = 0xFFFFFFFF;

inline constexpr uint32_t kActivityChannelShift = 48;

}  // namespace kesh
