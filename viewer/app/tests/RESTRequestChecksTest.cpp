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
    fs::path const root = fs::canonical(fs::temp_directory_path()) / ("gui-check-" + std::to_string(getpid()));
    fs::create_directories(root / "GUI" / "sub");
    std::ofstream(root / "GUI" / "index.html") << "page";
    std::ofstream(root / "outside.txt") << "secret";
    fs::create_symlink(root / "outside.txt", root / "GUI" / "link.txt");
    fs::create_symlink(root, root / "GUI" / "up");
    fs::path const gui = root / "GUI";

    EXPECT_EQ(ResolveGUIFile(gui, "index.html"), gui / "index.html");
    for (char const* path : {"link.txt", "up/outside.txt", "sub", "missing.html", "./", "."}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ResolveGUIFile(gui, path), std::nullopt);
    }
    fs::remove_all(root);
}

TEST(RESTRequestChecksTest, AllowedRequestsNameTheLoopBackWithOurPort) {
    struct Case {
        std::vector<std::string_view> hosts;
        std::vector<std::string_view> origins;
        bool allowed;
    };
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

TEST(RESTRequestChecksTest, ContentTypeByExtension) {
    EXPECT_STREQ(FindGUIContentType("index.html"), "text/html");
    EXPECT_STREQ(FindGUIContentType("a/b.JS"), "text/javascript");
    EXPECT_STREQ(FindGUIContentType("icon.ico"), "image/x-icon");
    EXPECT_STREQ(FindGUIContentType("notes.txt"), "application/octet-stream");
    EXPECT_STREQ(FindGUIContentType("html"), "application/octet-stream");
}

}  // namespace
}  // namespace kesh
