/*
 * Checks the functions that judge a request before it is served: path cleaning, file lookup, the
 * Host and Origin check, body framing and content types. Most tests walk a table of inputs and
 * expected results, with a trace that names the failing row. The file lookup instead runs against
 * a real folder with symbolic links, built and removed by its test.
 */
#include "viewer/app/RESTRequestChecks.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kesh {
namespace {

TEST(RESTRequestChecksTest, SanitiseGUIPath) {
    struct Case {
        std::string path;
        std::optional<std::string> expected;
    };
    // Unwanted characters become one underscore each, and a reserved device name is replaced while
    // its extension stays: "con.txt" gives "_.txt". "com0" and "console.js" only resemble such
    // names and pass unchanged. Two dots in a row refuse the path even inside a name, as in
    // "a..b". The explicit length of 15 keeps the embedded NUL and the ".png" behind it; without
    // it the string would end as a plain "index.html". An overlong name is cut to 255 characters,
    // not refused.
    Case const cases[] = {
        {"index.html", "index.html"},
        {"css/page.css", "css/page.css"},
        {"/etc/passwd", "_etc/passwd"},
        {"\\x", "_x"},
        {"a?b<c>d:e*f|g\"h", "a_b_c_d_e_f_g_h"},
        {std::string("a\x01\x7f\x85z"), "a___z"},
        {"CON", "_"},
        {"con.txt", "_.txt"},
        {"dir/lpt1/x", "dir/_/x"},
        {"com0", "com0"},
        {"console.js", "console.js"},
        {"aux:", "__"},
        {"../x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"..", std::nullopt},
        {"a..b", std::nullopt},
        {std::string("index.html\0.png", 15), std::nullopt},
        {"", std::nullopt},
        {std::string(300, 'a'), std::string(255, 'a')},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(SanitiseGUIPath(c.path), c.expected);
    }
}

TEST(RESTRequestChecksTest, ResolveGUIFileStaysInsideTheFolder) {
    namespace fs = std::filesystem;
    // The temporary folder may itself be reached through a link, so it is made canonical before
    // expected paths are built on it. The process number keeps parallel runs apart.
    fs::path const root = fs::canonical(fs::temp_directory_path()) / ("gui-check-" + std::to_string(getpid()));
    fs::create_directories(root / "GUI" / "sub");
    std::ofstream(root / "GUI" / "index.html") << "page";
    std::ofstream(root / "outside.txt") << "secret";
    fs::create_symlink(root / "outside.txt", root / "GUI" / "link.txt");
    // This link leads to the parent folder, so "up/outside.txt" leaves the GUI folder without any
    // ".." in its text.
    fs::create_symlink(root, root / "GUI" / "up");
    fs::path const gui = root / "GUI";

    EXPECT_EQ(ResolveGUIFile(gui, "index.html"), gui / "index.html");
    // Two of these leave through links, one does not exist, and the others name folders, which are
    // no files to serve.
    for (char const* path : {"link.txt", "up/outside.txt", "sub", "missing.html", "./", "."}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ResolveGUIFile(gui, path), std::nullopt);
    }
    // remove_all deletes the links themselves and does not follow them, so "up" causes no loop.
    fs::remove_all(root);
}

TEST(RESTRequestChecksTest, AllowedRequestsNameTheLoopBackWithOurPort) {
    struct Case {
        std::vector<std::string_view> hosts;
        std::vector<std::string_view> origins;
        bool allowed;
    };
    // Exactly one Host and at most one Origin may be given; even two identical ones are refused.
    // The port must match as written: "80800" merely starts with 8080, and "08080" is the same
    // number spelt otherwise. An empty Origin is not the same as none: {""} is refused, {} is
    // allowed.
    Case const cases[] = {
        {{"127.0.0.1:8080"}, {}, true},
        {{"LocalHost:8080"}, {}, true},
        {{"127.0.0.1:8080"}, {"http://127.0.0.1:8080"}, true},
        {{"localhost:8080"}, {"HTTP://localhost:8080"}, true},
        {{}, {}, false},
        {{"127.0.0.1:8080", "127.0.0.1:8080"}, {}, false},
        {{"127.0.0.1:80800"}, {}, false},
        {{"127.0.0.1:08080"}, {}, false},
        {{"127.0.0.1"}, {}, false},
        {{"127.0.0.2:8080"}, {}, false},
        {{"evil.example:8080"}, {}, false},
        {{"localhost.evil.example:8080"}, {}, false},
        {{"127.0.0.1:8080"}, {"http://evil.example"}, false},
        {{"127.0.0.1:8080"}, {"https://127.0.0.1:8080"}, false},
        {{"127.0.0.1:8080"}, {"null"}, false},
        {{"127.0.0.1:8080"}, {""}, false},
        {{"127.0.0.1:8080"}, {"http://127.0.0.1:8080", "http://127.0.0.1:8080"}, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.hosts) + " " + testing::PrintToString(c.origins));
        EXPECT_EQ(IsAllowedRequest(c.hosts, c.origins, 8080), c.allowed);
    }
}

// Only framings that the gate and the HTTP library read alike are plain; the rest are refused
// before any worker waits for a body.
TEST(RESTRequestChecksTest, RequestFramingIsPlainOrRefused) {
    using Kind = RequestFraming::Kind;
    struct Case {
        std::string headers;
        Kind kind;
        // Rows that leave this out also check that the length stays 0 for kinds without one.
        uint64_t length = 0;
    };
    // Blanks around a value and leading zeros are accepted, so "\t 0007 " reads as 7. A number too
    // large for 64 bits becomes UINT64_MAX instead of wrapping to a small length that would pass a
    // limit. Repeated lengths are refused even when they agree, as is a length beside chunked
    // coding.
    Case const cases[] = {
        {"Host: a\r\n", Kind::NoBody},
        {"X-Content-Length: +5\r\n", Kind::NoBody},
        {"Content-Length: 12\r\n", Kind::Length, 12},
        {"content-length:\t 0007 \r\n", Kind::Length, 7},
        {"Content-Length: 99999999999999999999999\r\n", Kind::Length, UINT64_MAX},
        {"Transfer-Encoding: chunked\r\n", Kind::Chunked},
        {"transfer-encoding: CHUNKED \r\n", Kind::Chunked},
        {"Content-Length: +1000000\r\n", Kind::Refused},
        {"Content-Length: -1\r\n", Kind::Refused},
        {"Content-Length: \r\n", Kind::Refused},
        {"Content-Length: 1 2\r\n", Kind::Refused},
        {"Content-Length: 0x10\r\n", Kind::Refused},
        {"Content-Length: 5,5\r\n", Kind::Refused},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", Kind::Refused},
        {"Content-Length : 5\r\n", Kind::Refused},
        {"Content-Length: 5\n", Kind::Refused},
        {"Content-Length:\r\n 5\r\n", Kind::Refused},
        {"Transfer-Encoding: gzip, chunked\r\n", Kind::Refused},
        {"Transfer-Encoding: identity\r\n", Kind::Refused},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", Kind::Refused},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", Kind::Refused},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.headers);
        // Each row brings its own line ends; only the blank line that closes the head is added
        // here.
        RequestFraming const framing = ReadRequestFraming("POST /session HTTP/1.1\r\n" + c.headers + "\r\n");
        EXPECT_EQ(framing.kind, c.kind);
        EXPECT_EQ(framing.length, c.length);
        EXPECT_FALSE(framing.waitsForLeave);
    }
    // Here the header lines may be sound, but the head ends in a bare line feed.
    EXPECT_EQ(ReadRequestFraming("GET / HTTP/1.1\r\nHost: a\r\n\n").kind, Kind::Refused);
    EXPECT_EQ(ReadRequestFraming("GET / HTTP/1.1\n\n").kind, Kind::Refused);
    // A client that sends "Expect: 100-continue" may hold its body back until told to go on, so
    // this is reported beside the kind and length, not in place of them.
    RequestFraming const leave =
        ReadRequestFraming("POST /session HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(leave.kind, Kind::Length);
    EXPECT_TRUE(leave.waitsForLeave);
}

TEST(RESTRequestChecksTest, ContentTypeByExtension) {
    EXPECT_STREQ(FindGUIContentType("index.html"), "text/html");
    EXPECT_STREQ(FindGUIContentType("a/b.JS"), "text/javascript");
    EXPECT_STREQ(FindGUIContentType("icon.ico"), "image/x-icon");
    EXPECT_STREQ(FindGUIContentType("notes.txt"), "application/octet-stream");
    // Without a dot, "html" is a file name and not an extension.
    EXPECT_STREQ(FindGUIContentType("html"), "application/octet-stream");
}

}  // namespace
}  // namespace kesh
