#include "viewer/app/RESTRequestChecks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

namespace kesh {

namespace {

constexpr size_t kMaxGUIPathBytes = 255;

char LowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

// "<name>:<port>" with the loop-back address or name and exactly our port in decimal.
bool IsLoopBackAuthority(std::string_view authority, uint16_t port) {
    size_t const colon = authority.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view const name = authority.substr(0, colon);
    if (!EqualsIgnoringCase(name, "127.0.0.1") && !EqualsIgnoringCase(name, "localhost"))
        return false;
    std::array<char, 8> digits{};
    auto const written = std::to_chars(digits.data(), digits.data() + digits.size(), port);
    return authority.substr(colon + 1) == std::string_view(digits.data(), written.ptr);
}

bool IsAllowedOrigin(std::string_view origin, uint16_t port) {
    constexpr std::string_view kScheme = "http://";
    return origin.size() > kScheme.size() && EqualsIgnoringCase(origin.substr(0, kScheme.size()), kScheme) &&
           IsLoopBackAuthority(origin.substr(kScheme.size()), port);
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// The length of a device name at the start of `part` that the name's end, ".", ":", "/" or
// "\" follows; 0 when there is none.
size_t DeviceNameLength(std::string_view part) {
    auto followedByEnd = [&](size_t length) {
        return part.size() == length || part[length] == '.' || part[length] == ':' || IsSeparator(part[length]);
    };
    for (std::string_view name : {"aux", "con", "nul", "prn"}) {
        if (part.size() >= 3 && EqualsIgnoringCase(part.substr(0, 3), name) && followedByEnd(3))
            return 3;
    }
    for (std::string_view name : {"com", "lpt"}) {
        if (part.size() >= 4 && EqualsIgnoringCase(part.substr(0, 3), name) && part[3] >= '1' && part[3] <= '9' &&
            followedByEnd(4))
            return 4;
    }
    return 0;
}

bool IsReplacedCharacter(unsigned char c) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F))
        return true;
    return std::string_view("\"?<>:*|").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool IsAllowedRequest(std::span<std::string_view const> hosts, std::span<std::string_view const> origins,
                      uint16_t port) {
    if (hosts.size() != 1 || !IsLoopBackAuthority(hosts[0], port))
        return false;
    if (origins.empty())
        return true;
    return origins.size() == 1 && IsAllowedOrigin(origins[0], port);
}

bool NeedsSamplerKey(std::string_view decodedPath) {
    for (std::string_view route : {std::string_view("/processes"), std::string_view("/session")}) {
        if (decodedPath.substr(0, route.size()) == route &&
            (decodedPath.size() == route.size() || decodedPath[route.size()] == '/'))
            return true;
    }
    return false;
}

bool HasSamplerKey(std::span<std::string_view const> values, std::string_view key) {
    if (values.size() != 1 || key.empty() || values[0].size() != key.size())
        return false;
    // Every byte is looked at (the volatile keeps the compiler from stopping early), so the
    // time taken tells nothing about the first difference.
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < key.size(); ++i)
        difference = static_cast<unsigned char>(difference | (values[0][i] ^ key[i]));
    return difference == 0;
}

std::optional<std::string> SanitiseGUIPath(std::string_view decodedPath) {
    // Refused outright rather than rewritten: no page file has such a name, and what is not
    // there cannot be misread by the file system.
    if (decodedPath.find('\0') != std::string_view::npos || decodedPath.find("..") != std::string_view::npos)
        return std::nullopt;
    std::string_view const cut = decodedPath.substr(0, std::min(decodedPath.size(), kMaxGUIPathBytes));

    std::string path;
    path.reserve(cut.size());
    size_t position = 0;
    while (position < cut.size()) {
        bool const partStart = position == 0 || IsSeparator(cut[position - 1]);
        if (partStart) {
            if (size_t const device = DeviceNameLength(cut.substr(position)); device != 0) {
                path += '_';
                position += device;
                continue;
            }
        }
        auto const c = static_cast<unsigned char>(cut[position]);
        if ((position == 0 && IsSeparator(cut[position])) || IsReplacedCharacter(c))
            path += '_';
        else
            path += static_cast<char>(c);
        ++position;
    }
    if (path.empty())
        return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> ResolveGUIFile(std::filesystem::path const& guiFolder,
                                                    std::string_view sanitisedPath) {
    std::error_code error;
    std::filesystem::path const file = std::filesystem::canonical(guiFolder / sanitisedPath, error);
    if (error)
        return std::nullopt;
    // Inside means below the folder: the folder's text and a separator begin the file's.
    std::string const& folderText = guiFolder.native();
    std::string const& fileText = file.native();
    if (fileText.size() <= folderText.size() + 1 || fileText.compare(0, folderText.size(), folderText) != 0 ||
        fileText[folderText.size()] != '/')
        return std::nullopt;
    if (!std::filesystem::is_regular_file(file, error))
        return std::nullopt;
    return file;
}

char const* FindGUIContentType(std::string_view path) {
    struct Entry {
        std::string_view extension;
        char const* contentType;
    };
    static constexpr Entry kTypes[] = {
        {".html", "text/html"},         {".js", "text/javascript"}, {".css", "text/css"},
        {".json", "application/json"},  {".svg", "image/svg+xml"},  {".png", "image/png"},
        {".ico", "image/x-icon"},
    };
    for (Entry const& entry : kTypes) {
        if (path.size() >= entry.extension.size() &&
            EqualsIgnoringCase(path.substr(path.size() - entry.extension.size()), entry.extension))
            return entry.contentType;
    }
    return "application/octet-stream";
}

}  // namespace kesh
