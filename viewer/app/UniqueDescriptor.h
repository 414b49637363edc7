#pragma once

#include <unistd.h>

#include <utility>

namespace kesh {

// A file descriptor, closed when it goes; -1 holds none. Move-only.
struct UniqueDescriptor {
    UniqueDescriptor() = default;
    explicit UniqueDescriptor(int opened) : value(opened) {}
    UniqueDescriptor(UniqueDescriptor&& other) noexcept : value(std::exchange(other.value, -1)) {}
    UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept {
        std::swap(value, other.value);
        return *this;
    }
    ~UniqueDescriptor() {
        if (value >= 0)
            ::close(value);
    }
    int value = -1;
};

}  // namespace kesh
