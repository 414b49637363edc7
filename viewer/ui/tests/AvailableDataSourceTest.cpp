/*
 * Checks how start screen sources are ordered and told apart. Small helpers build a source of each
 * kind, and the tests feed them to a pairwise comparison, to the sort of a whole list and to the
 * identity check. Pairs are tried first, so a wrong rule shows up by its label before the sort of
 * a mixed list depends on it.
 */
#include "viewer/ui/AvailableDataSource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh {
namespace {

using Kind = AvailableDataSource::Kind;

AvailableDataSource Saved(char const* path) {
    return {Kind::SavedTrace, File(path)};
}
AvailableDataSource Imported(char const* path) {
    return {Kind::ImportedTrace, File(path)};
}
AvailableDataSource Local(char const* name, uint64_t process = 1) {
    return {Kind::LocalApplication, File(), name, String(), process};
}
AvailableDataSource Remote(char const* host, char const* name) {
    return {Kind::RemoteApplication, File(), name, host, 7};
}
AvailableDataSource Sampling(char const* name, uint16_t port = 5000) {
    return {HostAddress(IPv4Number("127.0.0.1"), port), name};
}

TEST(AvailableDataSourceTest, SorterOrdersPairsByTheStartScreensRules) {
    // `expected` is 0 when `a` goes first, 1 when `b` does and 2 when neither has a place before
    // the other. Local "zeta" against local "alpha" gives 1, since the second one goes first.
    struct Case {
        char const* what;
        AvailableDataSource a;
        AvailableDataSource b;
        int expected;
    };
    Case const cases[] = {
        {"local application before saved trace", Local("B"), Saved("/t/Traces/A.vtr"), 0},
        {"saved trace after local application", Saved("/t/Traces/A.vtr"), Local("B"), 1},
        {"upper case before lower case", Saved("/t/Traces/B.vtr"), Saved("/t/Traces/b.vtr"), 0},
        {"sampling (no host) before remote on beta", Sampling("s"), Remote("beta", "app"), 0},
        {"group A before group B", Saved("/z"), Remote("a", "a"), 0},
        {"locals by name", Local("zeta"), Local("alpha"), 1},
        {"remote by host first", Remote("alpha", "z"), Remote("beta", "a"), 0},
        {"imported has no place", Imported("/a.json"), Local("a"), 2},
        {"imported has no place either side", Saved("/a"), Imported("/a.json"), 2},
    };
    SourceSorter const sorter;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sorter.Compare(c.a, c.b), c.expected);
    }
    // A source compared with itself must give 2, never 0 or 1, or equal elements would each claim
    // to precede the other.
    for (AvailableDataSource const& source :
         {Saved("/a"), Imported("/a.json"), Local("a"), Remote("h", "a"), Sampling("s")})
        EXPECT_EQ(sorter.Compare(source, source), 2);
}

TEST(AvailableDataSourceTest, SortingPutsImportedTracesLastInTheirOrder) {
    // "/second.json" is put in ahead of "/first.json", so sorting imported traces by path would
    // show as a swapped pair at the end.
    std::vector<AvailableDataSource> sources = {Imported("/second.json"), Remote("beta", "app"), Saved("/t/b.vtr"),
                                                Imported("/first.json"), Local("viewer"), Saved("/t/A.vtr"),
                                                Sampling("session")};
    SortSources(sources);
    // The helpers fill either the path or the name, so joining the two gives one readable key per
    // source.
    std::vector<std::string> order;
    for (AvailableDataSource const& source : sources)
        order.push_back(source.file.GetPath().GetStdString() + source.name.GetStdString());
    EXPECT_EQ(order, (std::vector<std::string>{"viewer", "/t/A.vtr", "/t/b.vtr", "session", "app", "/second.json",
                                               "/first.json"}));
}

TEST(AvailableDataSourceTest, IdentityComparesTheAddressTextOnly) {
    EXPECT_TRUE(Sampling("s", 5000).IsSameSource(Sampling("s", 5000)));
    EXPECT_FALSE(Sampling("s", 5000).IsSameSource(Sampling("s", 5001)));
    // Only the numeric address changes here while its text stays, so the two still count as the
    // same source.
    AvailableDataSource sameText = Sampling("s", 5000);
    sameText.address.ip.number = 12345;
    EXPECT_TRUE(sameText.IsSameSource(Sampling("s", 5000)));
    EXPECT_FALSE(Local("a", 1).IsSameSource(Local("a", 2)));
    EXPECT_FALSE(Local("a").IsSameSource(Remote("", "a")));
    EXPECT_TRUE(Saved("/t/a.vtr").IsSameSource(Saved("/t/a.vtr")));
}

}  // namespace
}  // namespace kesh
