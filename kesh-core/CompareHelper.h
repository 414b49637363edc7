#pragma once

namespace kesh {

// Orders two values for a sort: Compare returns 0 when `a` goes before `b`, 1 when `b`
// goes before `a`, and 2 when neither does. A sort takes 0 as "less".
template <typename T>
class CompareHelper {
public:
    virtual int Compare(T const& a, T const& b) const = 0;

    // The comparator's answer as the "less" of the standard sorts.
    bool Less(T const& a, T const& b) const { return Compare(a, b) == 0; }

protected:
    ~CompareHelper() = default;
};

}  // namespace kesh
