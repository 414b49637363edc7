#pragma once

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <optional>

namespace kesh {

class File;

// The values of a set of counters at one instant: (counter ID, value) pairs in the order the
// IDs were first set. The first 32 pairs live inside the object.
//
// Its file, "InitialCountersValue.bin": the magic "VEIC", the writer's version (major,
// minor, micro as u8, u8, u16), then one 8-byte record per pair to the end of the file:
// u16 ID, two zero bytes, f32 value.
class CountersValueSnapshot {
public:
    struct CounterValuePair {
        uint16_t counterID;
        float value;
    };

    // Overwrites the pair of this ID, or appends one. A linear search: sessions have few counters.
    void SetValue(uint16_t counterID, float value) {
        for (CounterValuePair& pair : pairs) {
            if (pair.counterID == counterID) {
                pair.value = value;
                return;
            }
        }
        pairs.push_back({counterID, value});
    }
    std::optional<float> GetValue(uint16_t counterID) const;

    size_t GetSize() const { return pairs.size(); }
    CounterValuePair const* begin() const { return pairs.data(); }
    CounterValuePair const* end() const { return pairs.data() + pairs.size(); }

    // Writes the file anew; false (logged) when it can't be created or written whole.
    bool Save(File const& file) const;
    // Replaces the pairs by the file's records, appended as they come (a trailing partial
    // record is ignored). False (logged) when the file can't be opened, is shorter than its
    // header, or was written by another major version (or the running one is 0); the
    // snapshot is left empty then.
    bool Load(File const& file);

private:
    boost::container::small_vector<CounterValuePair, 32> pairs;
};

}  // namespace kesh
