#include "viewer/data/MarkerOrder.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <numeric>

namespace kesh {

std::shared_ptr<MarkerOrder::Indices const> MarkerOrder::Update(ArrayProxy<MarkerValue const> rows) {
    if (rows.size() < seen || rows.size() > std::numeric_limits<uint32_t>::max()) {
        seen = 0;
        lastTime = 0;
        order.reset();
        if (rows.size() > std::numeric_limits<uint32_t>::max())
            return nullptr;
    }
    if (rows.size() == seen)
        return order;
    size_t first = seen;
    if (order == nullptr) {
        // Still in order: walk on while the times do not go back.
        while (first < rows.size() && (first == 0 || rows[first].time >= lastTime))
            lastTime = rows[first++].time;
        if (first == rows.size()) {
            seen = rows.size();
            return nullptr;
        }
    }
    seen = rows.size();

    // The rows before `first` are in order already; the others are sorted and merged in,
    // the earlier rows first at equal times.
    auto const earlier = [rows](uint32_t a, uint32_t b) { return rows[a].time < rows[b].time; };
    Indices added(rows.size() - first);
    std::iota(added.begin(), added.end(), static_cast<uint32_t>(first));
    std::stable_sort(added.begin(), added.end(), earlier);
    auto merged = std::make_shared<Indices>();
    merged->reserve(rows.size());
    if (order != nullptr) {
        std::merge(order->begin(), order->end(), added.begin(), added.end(), std::back_inserter(*merged), earlier);
    } else {
        Indices inOrder(first);
        std::iota(inOrder.begin(), inOrder.end(), 0u);
        std::merge(inOrder.begin(), inOrder.end(), added.begin(), added.end(), std::back_inserter(*merged), earlier);
    }
    order = std::move(merged);
    return order;
}

}  // namespace kesh
