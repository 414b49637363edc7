// Session requests as the viewer's host passes them to the sampling server: any text, with
// an answer buffer of any capacity. No process list was ever fetched, so no request can name
// a process and every answer is a refusal: 400 with its text written only when it fits.
#include "fuzz/FuzzSupport.h"
#include "VeApi/IVeApiSamplingServer.h"
#include "VeApi/Instance.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using namespace kesh;
    static Instance instance;
    IVeApiSamplingServer& server = *instance.GetSamplingServer();
    if (size == 0)
        return 0;

    // The first byte is the answer's capacity, the rest the request, zero-terminated as the
    // interface asks; a zero inside ends it early.
    uint64_t const capacity = data[0];
    size_t const requestSize = size - 1;
    std::vector<char8_t> buffer(std::max<size_t>(capacity, requestSize + 1), 0);
    std::memcpy(buffer.data(), data + 1, requestSize);
    std::vector<char8_t> const original = buffer;

    uint64_t answerSize = capacity;
    uint16_t port = 0;
    uint16_t const status = server.PostSession(buffer.data(), answerSize, &port);
    KESH_FUZZ_CHECK(status == 400);
    KESH_FUZZ_CHECK(port == 0);
    if (answerSize == 0) {
        // Refused without room for the text: the request is untouched.
        KESH_FUZZ_CHECK(buffer == original);
        return 0;
    }
    KESH_FUZZ_CHECK(answerSize <= capacity);
    KESH_FUZZ_CHECK(std::strlen(reinterpret_cast<char const*>(buffer.data())) + 1 == answerSize);
    KESH_FUZZ_CHECK(std::equal(buffer.begin() + static_cast<std::ptrdiff_t>(answerSize), buffer.end(),
                               original.begin() + static_cast<std::ptrdiff_t>(answerSize)));
    return 0;
}
