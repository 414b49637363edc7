/*
 * Checks how a URI's text is split into its parts, and which of the resulting URIs a FileSystem
 * accepts. The second test builds on that parsing, because a scheme or authority in the text
 * changes the path that gets judged.
 */
#include "kesh-core/FileSystem/FileSystem.h"
#include "kesh-core/FileSystem/URI.h"

#include <gtest/gtest.h>

#include <string>

namespace kesh {
namespace {

TEST(URITest, ParsesIntoSixParts) {
    struct Case {
        char const* text;
        char const* scheme;
        char const* authority;
        char const* path;
        char const* query;
        char const* fragment;
    };
    // A scheme starts with a letter and ends at a colon that no slash precedes, so "1abc:x" and
    // "ab/c:d" are all path. Only the scheme is lowercased.
    Case const cases[] = {
        {"FTP://Host/Path?q#f", "ftp", "Host", "/Path", "q", "f"},
        {"Global/Flows.bin", "", "", "Global/Flows.bin", "", ""},
        {"1abc:x", "", "", "1abc:x", "", ""},
        {"ab/c:d", "", "", "ab/c:d", "", ""},
        {"c:/x", "c", "", "/x", "", ""},
        {"file:///abs", "file", "", "/abs", "", ""},
        {"file:////x", "file", "", "", "", ""},
        {"file://x", "file", "x", "", "", ""},
        {"file:x.bin", "file", "", "x.bin", "", ""},
        {"?q", "", "", "", "q", ""},
        {"", "", "", "", "", ""},
        {"a+b.c-d:rest#frag", "a+b.c-d", "", "rest", "", "frag"},
        // The authority is followed only by a path that begins with "/".
        {"http://host?q", "http", "host", "", "q", ""},
        {"//host/p", "", "host", "/p", "", ""},
        {"x#a?b", "", "", "x", "", "a?b"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        URI const uri{String(c.text)};
        // The original text stays as given, even where the scheme part is lowercased.
        EXPECT_EQ(uri.text, c.text);
        EXPECT_EQ(uri.scheme, c.scheme);
        EXPECT_EQ(uri.authority, c.authority);
        EXPECT_EQ(uri.path, c.path);
        EXPECT_EQ(uri.query, c.query);
        EXPECT_EQ(uri.fragment, c.fragment);
    }
}

TEST(URITest, FileSystemsAcceptOnlySafeRelativePaths) {
    // The text is a std::string because one case holds a NUL, which a plain C string would end at.
    struct Case { std::string text; bool acceptable; };
    // Only a whole ".." component is refused, so "a..b/c.." passes, while "a/.." fails although it
    // stays within the root.
    Case const cases[] = {
        {"x.bin", true},
        {"file:x.bin", true},
        {"Global/Flows.bin", true},
        {"file://x", true},  // an empty path: the root itself
        {"a/./b.bin", true},
        {"a..b/c..", true},
        {"file:/x", false},
        {"/x", false},
        {"ftp:x", false},
        {"ab/c:d", false},
        {"..", false},
        {"../x.bin", false},
        {"a/../../x.bin", false},
        {"a/..", false},
        {"..\\x.bin", false},
        {"a\\b.bin", false},
        {std::string("a\0/../x", 7), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FileSystem::IsAcceptable(URI(String(c.text))), c.acceptable);
    }
}

}  // namespace
}  // namespace kesh
