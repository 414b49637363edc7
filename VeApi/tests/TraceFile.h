#pragma once

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kesh::test {

// A temporary trace file path, removed again with the object.
class TemporaryTracePath {
public:
    explicit TemporaryTracePath(std::string const& folder = "/tmp") {
        std::string pattern = folder + "/veapi-trace-XXXXXX";
        int const fd = mkstemp(pattern.data());
        if (fd >= 0)
            close(fd);
        path = pattern;
    }
    ~TemporaryTracePath() { std::remove(path.c_str()); }
    char const* Get() const { return path.c_str(); }

private:
    std::string path;
};

inline std::string ReadText(char const* path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Fails the test when the text isn't strict JSON in valid UTF-8.
inline rapidjson::Document ParseTrace(std::string const& text) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    EXPECT_FALSE(document.HasParseError()) << rapidjson::GetParseError_En(document.GetParseError()) << " at "
                                           << document.GetErrorOffset() << " in\n" << text;
    return document;
}

// The record lines of a trace file: everything between the three header lines and the footer.
inline std::vector<std::string> RecordLines(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    for (int i = 0; std::getline(stream, line); ++i) {
        if (i >= 3 && line != "\t]" && line != "}")
            lines.push_back(line);
    }
    return lines;
}

}  // namespace kesh::test
