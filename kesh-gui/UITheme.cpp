#include "kesh-gui/UITheme.h"

namespace kesh {

UITheme& UITheme::Instance() {
    static UITheme theme;
    return theme;
}

int UITheme::PointSizeOr(char const* id, int defaultValue) const {
    if (pointSizes.empty())
        return defaultValue;
    auto const found = pointSizes.find(std::string_view(id == nullptr ? "" : id));
    return found == pointSizes.end() ? defaultValue : found->second;
}

void UITheme::SetPointSizes(std::initializer_list<std::pair<char const*, int>> sizes) {
    pointSizes.clear();
    for (auto const& [id, value] : sizes) {
        if (value >= 1)
            pointSizes.insert_or_assign(std::string(id == nullptr ? "" : id), value);
    }
}

}  // namespace kesh
