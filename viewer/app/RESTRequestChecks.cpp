/*
 * Decides, from text alone, whether a request to the REST server may proceed, how long its body is
 * and which page file it names. The functions keep no state between calls and take views of the
 * caller's text, so the text must outlive the call. ReadRequestFraming works on the raw head,
 * before any HTTP library has parsed it, while the others expect header values or paths that are
 * already split and decoded. For page files the order matters: SanitiseGUIPath runs on the decoded
 * path first, and ResolveGUIFile takes its result, since it joins that text to the folder and then
 * looks at the disk.
 */
#include "viewer/app/RESTRequestChecks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

namespace kesh {

namespace {

constexpr size_t kMaxGUIPathBytes = 255;

// Changes A to Z alone and ignores the locale, so bytes of 0x80 and above compare exactly.
char LowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

// "<name>:<port>" with the loop-back address or name and exactly our port in decimal.
bool IsLoopBackAuthority(std::string_view authority, uint16_t port) {
    // The last colon splits name from port; an authority without a port is refused, even if the
    // name fits.
    size_t const colon = authority.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view const name = authority.substr(0, colon);
    if (!EqualsIgnoringCase(name, "127.0.0.1") && !EqualsIgnoringCase(name, "localhost"))
        return false;
    // A 16-bit port has at most five digits, so the conversion always fits. Comparing text rather
    // than numbers refuses other spellings: for port 8080, both "08080" and "8080/" fail.
    std::array<char, 8> digits{};
    auto const written = std::to_chars(digits.data(), digits.data() + digits.size(), port);
    return authority.substr(colon + 1) == std::string_view(digits.data(), written.ptr);
}

bool IsAllowedOrigin(std::string_view origin, uint16_t port) {
    constexpr std::string_view kScheme = "http://";
    // The size test demands something after the scheme. An origin of "null", which browsers send
    // for opaque origins, fails here.
    return origin.size() > kScheme.size() && EqualsIgnoringCase(origin.substr(0, kScheme.size()), kScheme) &&
           IsLoopBackAuthority(origin.substr(kScheme.size()), port);
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// The length of a device name at the start of `part` that the name's end, ".", ":", "/" or
// "\" follows; 0 when there is none.
size_t DeviceNameLength(std::string_view part) {
    // The size is compared first, so part[length] is not read past the end. "con.js" gives 3 but
    // "console" gives 0, as an "s" follows; likewise "com1" gives 4 and "com10" gives 0.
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

// Takes an unsigned char because a plain char may be signed, and bytes from 0x80 up would then be
// negative and miss the range tests.
bool IsReplacedCharacter(unsigned char c) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F))
        return true;
    return std::string_view("\"?<>:*|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

}  // namespace

// Walks the head line by line, counting the two framing headers and clearing `plain` at the first
// oddity; the kind is chosen after the loop, when both counts are known. "Content-Length: 12" in a
// well-formed head gives Length with 12.
RequestFraming ReadRequestFraming(std::string_view head) {
    RequestFraming framing;
    size_t lengths = 0;
    size_t codings = 0;
    bool plain = true;
    // The last header line read was one of the two: a folded line after it would change it.
    bool afterFraming = false;
    // The request line is skipped; the head's empty line ends the loop.
    size_t lineStart = head.find('\n');
    // lineStart is the index of the LF before the line to read, not of its first byte. When no
    // further LF is found it becomes npos, which ends the loop after that last piece.
    while (lineStart != std::string_view::npos && lineStart + 1 < head.size()) {
        size_t const lineEnd = head.find('\n', lineStart + 1);
        std::string_view line =
            head.substr(lineStart + 1, (lineEnd == std::string_view::npos ? head.size() : lineEnd) - lineStart - 1);
        lineStart = lineEnd;
        bool const endsInCRLF = !line.empty() && line.back() == '\r';
        if (endsInCRLF)
            line.remove_suffix(1);
        if (line.empty())
            break;
        // A line starting with a blank continues the previous header. afterFraming is left as it
        // was, so a second folded line after a framing header is caught too.
        if (IsBlank(line.front())) {
            plain = plain && !afterFraming;
            continue;
        }
        afterFraming = false;
        size_t const colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view const name = line.substr(0, colon);
        // Matching the trimmed name means "Content-Length :" is recognised and then refused
        // through the size comparison below, instead of passing as some unrelated header.
        std::string_view const bareName = TrimBlanks(name);
        bool const isLength = EqualsIgnoringCase(bareName, "Content-Length");
        bool const isCoding = EqualsIgnoringCase(bareName, "Transfer-Encoding");
        if (EqualsIgnoringCase(bareName, "Expect"))
            framing.waitsForLeave = true;
        if (!isLength && !isCoding)
            continue;
        afterFraming = true;
        plain = plain && endsInCRLF && name.size() == bareName.size();
        std::string_view const value = TrimBlanks(line.substr(colon + 1));
        if (isCoding) {
            ++codings;
            plain = plain && EqualsIgnoringCase(value, "chunked");
            continue;
        }
        ++lengths;
        bool const digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        plain = plain && digits;
        if (digits) {
            // from_chars leaves its target untouched when the number is out of range, so the
            // largest value is set by hand; otherwise a huge length would read as 0.
            // RESTConnectionGate then finds it above its body limit and does not wait for the
            // body.
            auto const parsed = std::from_chars(value.data(), value.data() + value.size(), framing.length);
            if (parsed.ec == std::errc::result_out_of_range)
                framing.length = UINT64_MAX;
        }
    }
    // The library ends a head only at an empty line ending in CR LF: it would wait for more.
    bool const endsInCRLF = head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n";
    // Refusal is tested first, so two lengths are refused even when they agree.
    if (!plain || !endsInCRLF || lengths > 1 || codings > 1 || (lengths == 1 && codings == 1))
        framing.kind = RequestFraming::Kind::Refused;
    else if (lengths == 1)
        framing.kind = RequestFraming::Kind::Length;
    else if (codings == 1)
        framing.kind = RequestFraming::Kind::Chunked;
    // Drops a length parsed before the head was refused, so callers see a nonzero length with
    // Kind::Length alone.
    if (framing.kind != RequestFraming::Kind::Length)
        framing.length = 0;
    return framing;
}

bool IsAllowedRequest(std::span<std::string_view const> hosts, std::span<std::string_view const> origins,
                      uint16_t port) {
    // The size test comes first, so hosts[0] exists when it is read. A missing Origin is accepted
    // below, but a missing Host is not.
    if (hosts.size() != 1 || !IsLoopBackAuthority(hosts[0], port))
        return false;
    if (origins.empty())
        return true;
    return origins.size() == 1 && IsAllowedOrigin(origins[0], port);
}

bool NeedsSamplerKey(std::string_view decodedPath) {
    for (std::string_view route : {std::string_view("/processes"), std::string_view("/session")}) {
        // The character after the route must be a slash or the end: "/session/3" needs the key,
        // "/sessions" does not match. Case counts here.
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
    // Equal sizes were established above, so one index serves both texts. XOR is zero for equal
    // bytes alone, and OR keeps any difference found.
    for (size_t i = 0; i < key.size(); ++i)
        difference = static_cast<unsigned char>(difference | (values[0][i] ^ key[i]));
    return difference == 0;
}

std::optional<std::string> SanitiseGUIPath(std::string_view decodedPath) {
    // Refused outright rather than rewritten: no page file has such a name, and what is not
    // there cannot be misread by the file system.
    if (decodedPath.find('\0') != std::string_view::npos || decodedPath.find("..") != std::string_view::npos)
        return std::nullopt;
    // The cut follows the search for "..", so that search covers the full path. Device names are
    // looked for in the cut text, where a name left at the very end counts as complete.
    std::string_view const cut = decodedPath.substr(0, std::min(decodedPath.size(), kMaxGUIPathBytes));

    std::string path;
    path.reserve(cut.size());
    size_t position = 0;
    while (position < cut.size()) {
        bool const partStart = position == 0 || IsSeparator(cut[position - 1]);
        if (partStart) {
            // The whole device name becomes a single "_", and what follows it is handled on the
            // next rounds. "/con/a.js" becomes "__/a.js": one "_" for the leading slash, one for
            // "con".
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
    // canonical resolves links and fails if the file does not exist. The path must not be
    // absolute, since joining an absolute path would replace the folder; SanitiseGUIPath ensures
    // this by rewriting a leading slash.
    std::filesystem::path const file = std::filesystem::canonical(guiFolder / sanitisedPath, error);
    if (error)
        return std::nullopt;
    // Inside means below the folder: the folder's text and a separator begin the file's.
    std::string const& folderText = guiFolder.native();
    std::string const& fileText = file.native();
    // The size test keeps the index below in range. Checking the separator matters because a bare
    // prefix would accept a sibling: for the folder "/x/gui", "/x/gui2/a.js" has "2" where "/" is
    // needed.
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
        // Without the size test the subtraction would wrap for a short path and substr would
        // throw. The dot is part of each suffix, so "a.json" does not match ".js". The returned
        // pointer is to a string literal and needs no freeing.
        if (path.size() >= entry.extension.size() &&
            EqualsIgnoringCase(path.substr(path.size() - entry.extension.size()), entry.extension))
            return entry.contentType;
    }
    return "application/octet-stream";
}

}  // namespace kesh
