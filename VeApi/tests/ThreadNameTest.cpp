/*
 * Checks that the name the system reports for a thread holds at most 15 bytes and never ends
 * inside a UTF-8 character.
 */
#include "VeApi/Internal/Threading/ThreadName.h"

#include "VeApi/Internal/TextLimit.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace kesh {
namespace {

TEST(ThreadNameTest, OperatingSystemNameIsCutAtACharacterBoundary) {
    struct Case {
        char const* name;
        char const* osName;
    };
    // In the last case six three-byte characters make 18 bytes; five fill the 15 exactly.
    Case const cases[] = {
        {"DOrido IOThread", "DOrido IOThread"},
        {"A thread name of many bytes", "A thread name o"},
        {"Fourteen bytes\xC3\xA9", "Fourteen bytes"},  // the 15th byte starts a two-byte character
        {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string osName;
        // A thread per case leaves the test's own thread name alone; the join makes osName safe to
        // read afterwards.
        std::thread([&] {
            SetCurrentThreadName(c.name);
            char buffer[16] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
            osName = buffer;
        }).join();
        EXPECT_EQ(osName, c.osName);
    }
    EXPECT_EQ(LimitUTF8("ab", 5), "ab");
    // A two-byte character can't fit in one byte, so nothing remains.
    EXPECT_EQ(LimitUTF8("\xC3\xA9", 1), "");
}

}  // namespace
}  // namespace kesh
