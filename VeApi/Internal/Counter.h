#pragma once

#include "VeApi/Internal/Identifiers.h"
#include "kesh-core/String.h"

#include <atomic>
#include <cstdint>

namespace kesh {

// A named series of float values. The value is atomic: set and read from any thread
// without a lock. Shared by the instance's map and the operations that use it. Each counter
// has cache lines of its own, so threads that set different counters don't contend.
class alignas(64) Counter {
public:
    Counter() = default;
    Counter(uint16_t counterID, String counterName, uint32_t counterColor)
        : id(counterID), name(std::move(counterName)), color(counterColor) {}
    Counter(Counter const& other) : id(other.id), name(other.name), color(other.color), value(other.GetValue()) {}
    Counter& operator=(Counter const& other) {
        id = other.id;
        name = other.name;
        color = other.color;
        SetValue(other.GetValue());
        return *this;
    }

    uint16_t GetID() const { return id; }
    String const& GetName() const { return name; }
    uint32_t GetColor() const { return color; }
    float GetValue() const { return value.load(std::memory_order_relaxed); }
    void SetValue(float newValue) { value.store(newValue, std::memory_order_relaxed); }

private:
    uint16_t id = kInvalidID;
    String name;
    uint32_t color = 0;
    std::atomic<float> value{0.0f};
};

}  // namespace kesh
