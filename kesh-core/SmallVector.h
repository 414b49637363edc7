#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace kesh {

// A growable array of trivially copyable values that keeps the first N in place and goes
// to the heap only beyond them. For short local lists on paths that should not allocate.
template <typename T, size_t N>
class SmallVector {
    static_assert(std::is_trivially_copyable_v<T>, "values are copied as they are");

public:
    // Goes to the heap at once when more than N values are expected.
    void Reserve(size_t count) {
        if (count > N && heapItems.empty()) {
            heapItems.reserve(count);
            heapItems.assign(inlineItems.begin(), inlineItems.begin() + size);
        }
    }

    void PushBack(T value) {
        if (heapItems.empty() && size < N) {
            inlineItems[size++] = value;
            return;
        }
        if (heapItems.empty())
            heapItems.assign(inlineItems.begin(), inlineItems.begin() + size);
        heapItems.push_back(value);
        ++size;
    }

    size_t GetSize() const { return size; }
    bool Contains(T const& value) const { return std::find(begin(), end(), value) != end(); }
    T const* begin() const { return heapItems.empty() ? inlineItems.data() : heapItems.data(); }
    T const* end() const { return begin() + size; }

private:
    std::array<T, N> inlineItems{};
    std::vector<T> heapItems;
    size_t size = 0;
};

}  // namespace kesh
