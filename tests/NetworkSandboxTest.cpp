/*
 * Fails unless `lo` is the one interface that is up; it is skipped when the host's network was
 * requested.
 */
#include "tests/support/NetworkSandbox.h"

#include <gtest/gtest.h>

namespace kesh::test {
namespace {

TEST(NetworkSandboxTest, TestsSeeOnlyLoopback) {
    if (IsHostNetworkRequested())
        GTEST_SKIP() << "the host's network was asked for";
    EXPECT_EQ(ListInterfacesUp(), std::vector<std::string>{"lo"})
        << "the tests must run through scripts/test.sh, inside a private network namespace";
}

}  // namespace
}  // namespace kesh::test
