/*
 * Keeps a vector's elements in an aligned array of raw bytes beside a count: the first count slots
 * hold live objects, the rest is unused memory. Every addition goes through EmplaceBack, which
 * constructs in place, while PopBack and Clear run the destructors themselves. As the elements are
 * inside the object, moving a vector moves them one by one, and pointers to the old elements don't
 * follow.
 */
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace kesh {

// A vector with room for N elements inside itself: it never allocates, and elements are
// constructed only when added. Adding beyond N is a programming error.
template <typename T, size_t N>
class FixedVector {
public:
    FixedVector() = default;
    FixedVector(FixedVector const& other) { Append(other.begin(), other.end()); }
    FixedVector(FixedVector&& other) noexcept {
        for (T& element : other)
            PushBack(std::move(element));
        // The moved-from elements are still live objects, so they are destroyed here, which leaves
        // the source empty and ready for use.
        other.Clear();
    }
    FixedVector& operator=(FixedVector const& other) {
        if (this != &other) {
            Clear();
            Append(other.begin(), other.end());
        }
        return *this;
    }
    FixedVector& operator=(FixedVector&& other) noexcept {
        if (this != &other) {
            Clear();
            for (T& element : other)
                PushBack(std::move(element));
            other.Clear();
        }
        return *this;
    }
    ~FixedVector() { Clear(); }

    static constexpr size_t Capacity() { return N; }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    bool IsFull() const { return count == N; }

    T* data() { return std::launder(reinterpret_cast<T*>(storage)); }
    T const* data() const { return std::launder(reinterpret_cast<T const*>(storage)); }
    T* begin() { return data(); }
    T* end() { return data() + count; }
    T const* begin() const { return data(); }
    T const* end() const { return data() + count; }
    T& operator[](size_t index) { return data()[index]; }
    T const& operator[](size_t index) const { return data()[index]; }
    T& back() { return data()[count - 1]; }
    T const& back() const { return data()[count - 1]; }

    template <typename... Args>
    T& EmplaceBack(Args&&... args) {
        assert(count < N && "FixedVector is full");
        T* element = new (data() + count) T(std::forward<Args>(args)...);
        // Counted only once constructed: if T's constructor throws, the count still covers live
        // elements alone.
        ++count;
        return *element;
    }
    void PushBack(T const& value) { EmplaceBack(value); }
    void PushBack(T&& value) { EmplaceBack(std::move(value)); }
    template <typename Iterator>
    void Append(Iterator first, Iterator last) {
        for (; first != last; ++first)
            EmplaceBack(*first);
    }
    void PopBack() {
        // Needs an element, since a count of 0 would wrap. Lowering 3 to 2 first makes data() +
        // count the last element, at index 2.
        --count;
        std::destroy_at(data() + count);
    }
    void Clear() {
        // Before the count is reset, because end() is computed from it.
        std::destroy(begin(), end());
        count = 0;
    }

private:
    size_t count = 0;
    alignas(T) unsigned char storage[N * sizeof(T)];
};

}  // namespace kesh
