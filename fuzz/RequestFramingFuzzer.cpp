// The body framing that the REST server's gate reads from a request's head, from the checks'
// source alone: whatever the head, a length comes only with a plain "Content-Length", and
// only a head that ends in CR LF CR LF is taken.
#include "fuzz/FuzzSupport.h"
#include "viewer/app/RESTRequestChecks.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using namespace kesh;
    std::string_view const head(reinterpret_cast<char const*>(data), size);
    RequestFraming const framing = ReadRequestFraming(head);
    if (framing.kind != RequestFraming::Kind::Length)
        KESH_FUZZ_CHECK(framing.length == 0);
    if (framing.kind != RequestFraming::Kind::Refused)
        KESH_FUZZ_CHECK(head.ends_with("\r\n\r\n"));
    return 0;
}
