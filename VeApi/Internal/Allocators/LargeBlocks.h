#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kesh {

// Pages of their own for the library's large buffers, mapped and unmapped directly, never
// blocks of the program's heap. A heap block this large is one that the C library maps for
// itself, and freeing it makes the C library raise, for the whole process, the size from which
// it maps blocks and the free space it leaves at the top of each thread's arena: from then on
// the arenas of the program's threads keep what they free, and a program that churns threads
// stays hundreds of megabytes larger after the library is gone. Pages of our own go back to the
// system when freed and change nothing of the heap's. Any thread.
namespace LargeBlocks {

// From this size on a block gets pages of its own: the C library's own first threshold.
inline constexpr size_t kMinBytes = size_t{128} << 10;

// Zeroed pages for at least `bytes` bytes, aligned to a page; throws std::bad_alloc when the
// system has none.
void* Map(size_t bytes);
// Gives back what Map returned for the same number of bytes.
void Unmap(void* block, size_t bytes);

}  // namespace LargeBlocks

// A standard allocator for containers that may grow large: blocks of LargeBlocks::kMinBytes or
// more get pages of their own, smaller ones come from the heap.
template <typename T>
struct LargeBlockAllocator {
    using value_type = T;

    LargeBlockAllocator() = default;
    template <typename Other>
    LargeBlockAllocator(LargeBlockAllocator<Other> const&) {}

    T* allocate(size_t count) {
        if (count > std::numeric_limits<size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        size_t const bytes = count * sizeof(T);
        if (bytes >= LargeBlocks::kMinBytes)
            return static_cast<T*>(LargeBlocks::Map(bytes));
        return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
    }
    void deallocate(T* block, size_t count) {
        size_t const bytes = count * sizeof(T);
        if (bytes >= LargeBlocks::kMinBytes)
            return LargeBlocks::Unmap(block, bytes);
        ::operator delete(block, std::align_val_t{alignof(T)});
    }

    template <typename Other>
    bool operator==(LargeBlockAllocator<Other> const&) const {
        return true;
    }
};

template <typename T>
using LargeVector = std::vector<T, LargeBlockAllocator<T>>;
using LargeString = std::basic_string<char, std::char_traits<char>, LargeBlockAllocator<char>>;

// A fixed number of values of a plain type, zeroed, owned: in pages of their own when large.
template <typename T>
class LargeArray {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);

public:
    LargeArray() = default;
    explicit LargeArray(size_t count) : values(LargeBlockAllocator<T>().allocate(count)), size(count) {
        if (count * sizeof(T) < LargeBlocks::kMinBytes)
            std::memset(static_cast<void*>(values), 0, count * sizeof(T));
    }
    LargeArray(LargeArray&& other) noexcept
        : values(std::exchange(other.values, nullptr)), size(std::exchange(other.size, 0)) {}
    LargeArray& operator=(LargeArray&& other) noexcept {
        std::swap(values, other.values);
        std::swap(size, other.size);
        return *this;
    }
    ~LargeArray() {
        if (values != nullptr)
            LargeBlockAllocator<T>().deallocate(values, size);
    }

    T* get() const { return values; }
    T& operator[](size_t index) const { return values[index]; }

private:
    T* values = nullptr;
    size_t size = 0;
};

}  // namespace kesh
