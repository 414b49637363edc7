#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kesh {

// The checks that the REST server applies to every request before it routes it: pure
// functions over the request's texts, kept apart from the HTTP library so that they can be
// tested and fuzzed alone. Any thread.

// Whether the request comes from the server's own page: exactly one "Host" header, naming
// 127.0.0.1 or localhost with the server's port, and at most one "Origin" header, which then
// names the same with the scheme "http". A page of another site (or a name of another site
// that resolves to this machine) gets no answer from the server.
bool IsAllowedRequest(std::span<std::string_view const> hosts, std::span<std::string_view const> origins,
                      uint16_t port);

// How a request's head frames its body, read as the HTTP library reads it: header names
// and values as it splits them (a value without the blanks around it), every line ending in
// CR LF. Plain is no "Content-Length" and no "Transfer-Encoding"; one "Content-Length" of
// decimal digits alone (Length; a number too large for 64 bits is the largest); or one
// "Transfer-Encoding" that is "chunked" (any case) without a "Content-Length" (Chunked).
// Anything else is Refused, such as a signed, blank or repeated length, another coding, both
// headers, a blank before the colon of either name, either header's line ending in a bare
// LF or folded onto the next, or a head whose empty line ends in a bare LF: the library
// would read such a body, or the head's end, by rules of its own.
struct RequestFraming {
    enum class Kind { NoBody, Length, Chunked, Refused };
    Kind kind = Kind::NoBody;
    uint64_t length = 0;
    // An "Expect" header: the body comes only once the client has leave to send it.
    bool waitsForLeave = false;
};
RequestFraming ReadRequestFraming(std::string_view head);

// Whether a route needs the server's key: the ones that read processes or start, read or end
// a sampling session ("/processes" and "/session", with anything below them).
bool NeedsSamplerKey(std::string_view decodedPath);

// Whether the request carries the key: exactly one value, equal to `key`. Compared in a time
// that doesn't depend on where the texts differ; an empty key matches nothing.
bool HasSamplerKey(std::span<std::string_view const> values, std::string_view key);

// The page file's path below the GUI folder, from the already decoded path of a request:
// refused (empty) when it holds a zero byte or "..", or when nothing is left. Otherwise cut
// to 255 bytes; a leading "/" or "\", control bytes, the bytes 0x80 to 0x9F and the
// characters " ? < > : * | become "_"; a device name (AUX, CON, NUL, PRN, COM1-9, LPT1-9,
// any case) at the start of a part, followed by its end, ".", "/" or "\", becomes "_".
std::optional<std::string> SanitiseGUIPath(std::string_view decodedPath);

// The regular file that the sanitised path names inside `guiFolder` (canonical, without a
// trailing separator); empty when there is none, or when the file's canonical path lies
// outside the folder (through a link).
std::optional<std::filesystem::path> ResolveGUIFile(std::filesystem::path const& guiFolder,
                                                    std::string_view sanitisedPath);

// The content type of a page file by its extension (html, js, css, json, svg, png, ico, any
// case); "application/octet-stream" for any other.
char const* FindGUIContentType(std::string_view path);

}  // namespace kesh
