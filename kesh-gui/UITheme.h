#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kesh {

// The viewer's process-wide theme. For now it holds the point sizes that lay out the
// timeline's metric rows; the user interface adds the rest of the theme and reads it from
// its file. Every lookup takes the caller's default, so the viewer runs with a missing or
// partial theme.
//
// Any thread may look sizes up without a lock: the table is filled before other threads
// read it and never changes while they do.
class UITheme {
public:
    // The one theme, constructed on the first call from any thread.
    static UITheme& Instance();

    // The point size registered under the ID, else the default. A null ID counts as the
    // empty text.
    int PointSizeOr(char const* id, int defaultValue) const;

    // Replaces every registered point size; a size below 1 is not registered. Only while no
    // other thread looks sizes up: when the theme is read, and in tests.
    void SetPointSizes(std::initializer_list<std::pair<char const*, int>> sizes);

private:
    UITheme() = default;

    // Looked up by string_view, so that a lookup builds no string.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
    };
    std::unordered_map<std::string, int, NameHash, std::equal_to<>> pointSizes;
};

}  // namespace kesh
