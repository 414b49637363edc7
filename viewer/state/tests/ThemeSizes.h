#pragma once

#include "kesh-gui/UITheme.h"

#include <initializer_list>
#include <utility>

namespace kesh::test {

// Registers theme point sizes for one test and removes them again.
class ThemeSizes {
public:
    explicit ThemeSizes(std::initializer_list<std::pair<char const*, int>> sizes) {
        UITheme::Instance().SetPointSizes(sizes);
    }
    ~ThemeSizes() { UITheme::Instance().SetPointSizes({}); }
    ThemeSizes(ThemeSizes const&) = delete;
    ThemeSizes& operator=(ThemeSizes const&) = delete;
};

}  // namespace kesh::test
