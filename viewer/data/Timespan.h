#pragma once

#include "kesh-core/Time.h"

namespace kesh {

// A span of time between two instants; whoever uses one says whether its ends count as
// inside.
struct Timespan {
    Time start;
    Time end;

    bool operator==(Timespan const&) const = default;
};

}  // namespace kesh
