/*
 * Orders data sources for a list and tells whether two entries mean the same source. Local
 * applications come first, then saved traces by path, then the other kinds together; host and then
 * name settle what is left. Imported traces go last, in the order they had, and SortSources splits
 * them off before it sorts.
 */
#include "viewer/ui/AvailableDataSource.h"

#include <algorithm>

namespace kesh {
namespace {

using Kind = AvailableDataSource::Kind;

bool InGroupA(Kind kind) {
    return kind == Kind::LocalApplication || kind == Kind::SavedTrace;
}

// 0 when a's text is less, 1 when greater, 2 when equal.
int CompareTexts(String const& a, String const& b) {
    if (a < b)
        return 0;
    return b < a ? 1 : 2;
}

}  // namespace

// The process ID counts, so the same program running under another ID is a different source.
bool AvailableDataSource::IsSameSource(AvailableDataSource const& other) const {
    return kind == other.kind && file.GetPath().GetView() == other.file.GetPath().GetView() &&
           name.GetView() == other.name.GetView() && hostName.GetView() == other.hostName.GetView() &&
           processID == other.processID && address.text.GetView() == other.address.text.GetView() &&
           userName.GetView() == other.userName.GetView();
}

int SourceSorter::Compare(AvailableDataSource const& a, AvailableDataSource const& b) const {
    if (a.kind == Kind::ImportedTrace || b.kind == Kind::ImportedTrace)
        return 2;
    bool const aInA = InGroupA(a.kind);
    bool const bInA = InGroupA(b.kind);
    if (aInA != bInA)
        return aInA ? 0 : 1;
    if (aInA) {
        if (a.kind != b.kind)
            return a.kind == Kind::LocalApplication ? 0 : 1;
        if (a.kind == Kind::SavedTrace) {
            // Only different paths decide; equal ones go on to host and name.
            if (int const byPath = CompareTexts(a.file.GetPath(), b.file.GetPath()); byPath != 2)
                return byPath;
        }
    }
    if (int const byHost = CompareTexts(a.hostName, b.hostName); byHost != 2)
        return byHost;
    return CompareTexts(a.name, b.name);
}

void SortSources(std::vector<AvailableDataSource>& sources) {
    // Compare calls an imported trace equal to everything, which is not the consistent order
    // std::sort requires. `imported` marks the end of the part that can be sorted.
    auto const imported = std::stable_partition(sources.begin(), sources.end(), [](AvailableDataSource const& source) {
        return source.kind != Kind::ImportedTrace;
    });
    SourceSorter const sorter;
    std::sort(sources.begin(), imported, [&sorter](AvailableDataSource const& a, AvailableDataSource const& b) {
        return sorter.Less(a, b);
    });
}

}  // namespace kesh
