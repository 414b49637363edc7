#include "viewer/data/MarkerOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace kesh {
namespace {

std::vector<uint32_t> Listed(MarkerIndices const& indices) {
    std::vector<uint32_t> listed(indices.size());
    for (size_t i = 0; i < listed.size(); ++i)
        listed[i] = indices[i];
    return listed;
}

// Rows come in batches, most later than every row before, some a little earlier (as the
// markers of several threads do), now and then one far back; chunks of four indices, so that
// the batches cross chunk boundaries; their times noted as they are written, or for a few
// batches not all of them. Every list is the rows by time, equal times in row order, and a
// list handed out stays as it was.
TEST(MarkerOrderTest, ListsMatchASortByTimeAndStayAsHandedOut) {
    std::mt19937 random(97);
    std::vector<MarkerValue> rows;
    MarkerOrder order(2);
    std::vector<std::pair<std::shared_ptr<MarkerIndices const>, std::vector<uint32_t>>> handedOut;
    int64_t now = 100;
    for (int batch = 0; batch < 200; ++batch) {
        int const added = std::uniform_int_distribution<int>(0, 9)(random);
        for (int i = 0; i < added; ++i) {
            int64_t time = now + std::uniform_int_distribution<int64_t>(-6, 6)(random);
            if (std::uniform_int_distribution<int>(0, 50)(random) == 0)
                time = std::uniform_int_distribution<int64_t>(0, now)(random);
            rows.push_back(MarkerValue{time, {}});
            // The writer notes the times of the rows it appends, but for a few batches, whose
            // rows are then read.
            if (batch % 7 != 3 || i > 0)
                order.NoteAppended(time);
            now += 2;
        }
        std::shared_ptr<MarkerIndices const> const list = order.Update(ArrayProxy<MarkerValue const>(rows));
        std::vector<uint32_t> expected(rows.size());
        std::iota(expected.begin(), expected.end(), 0u);
        std::stable_sort(expected.begin(), expected.end(),
                         [&](uint32_t a, uint32_t b) { return rows[a].time < rows[b].time; });
        if (list == nullptr) {
            // In time order: the rows as stored.
            std::vector<uint32_t> stored(rows.size());
            std::iota(stored.begin(), stored.end(), 0u);
            ASSERT_EQ(stored, expected) << batch;
            continue;
        }
        ASSERT_EQ(Listed(*list), expected) << batch;
        handedOut.emplace_back(list, expected);
    }
    ASSERT_GT(handedOut.size(), 100u);
    for (auto const& [list, expected] : handedOut)
        EXPECT_EQ(Listed(*list), expected);
}

}  // namespace
}  // namespace kesh
