#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <vector>

namespace kesh {

// A non-owning view of contiguous elements: a count and a pointer, passed by value. It never
// frees what it views, so the owner of the elements must outlive it.
template <typename T>
class ArrayProxy {
public:
    using value_type = T;

    constexpr ArrayProxy() = default;
    constexpr ArrayProxy(T* first, size_t numElements) : count(numElements), elements(first) {}
    constexpr ArrayProxy(T& element) : count(1), elements(&element) {}
    template <size_t N>
    constexpr ArrayProxy(T (&array)[N]) : count(N), elements(array) {}
    template <size_t N>
    constexpr ArrayProxy(std::array<std::remove_const_t<T>, N>& array) : count(N), elements(array.data()) {}
    template <size_t N>
        requires std::is_const_v<T>
    constexpr ArrayProxy(std::array<std::remove_const_t<T>, N> const& array) : count(N), elements(array.data()) {}
    ArrayProxy(std::vector<std::remove_const_t<T>>& vector) : count(vector.size()), elements(vector.data()) {}
    ArrayProxy(std::vector<std::remove_const_t<T>> const& vector)
        requires std::is_const_v<T>
        : count(vector.size()), elements(vector.data()) {}
    // Only for a call's duration: the list's elements die at the end of the full expression.
    constexpr ArrayProxy(std::initializer_list<std::remove_const_t<T>> const& list)
        requires std::is_const_v<T>
        : count(list.size()), elements(list.begin()) {}
    // A view of mutable elements is also a view of const ones.
    template <typename U>
        requires(std::is_const_v<T> && std::is_same_v<std::remove_const_t<T>, U>)
    constexpr ArrayProxy(ArrayProxy<U> const& other) : count(other.size()), elements(other.data()) {}

    constexpr size_t size() const { return count; }
    constexpr bool empty() const { return count == 0; }
    constexpr T* data() const { return elements; }
    constexpr T* begin() const { return elements; }
    constexpr T* end() const { return elements + count; }
    constexpr T& front() const { return elements[0]; }
    constexpr T& back() const { return elements[count - 1]; }
    // No bounds check: valid only below size().
    constexpr T& operator[](size_t index) const { return elements[index]; }

private:
    size_t count = 0;
    T* elements = nullptr;
};

}  // namespace kesh
