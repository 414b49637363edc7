// The line and string readers and the typed reads of a byte stream, over outside bytes
// (log files, table files, anything a stream reads). Each read moves forward, no read runs
// past the end, and every line comes without its line end.
#include "fuzz/FuzzSupport.h"
#include "kesh-core/IO/InputStreamMemory.h"
#include "kesh-core/String.h"
#include "kesh-core/Time.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using namespace kesh;
    InputStreamMemory lines(data, size);
    String line;
    uint64_t location = 0;
    while (lines.ReadLine(line)) {
        KESH_FUZZ_CHECK(lines.GetReadLocation() > location);
        location = lines.GetReadLocation();
        KESH_FUZZ_CHECK(line.GetView().find('\n') == std::string_view::npos);
        KESH_FUZZ_CHECK(line.GetNumBytes() <= size);
    }
    KESH_FUZZ_CHECK(lines.GetNumRemainingBytes() == 0);

    InputStreamMemory texts(data, size);
    while (texts.GetNumRemainingBytes() > 0) {
        location = texts.GetReadLocation();
        String text;
        texts >> text;
        KESH_FUZZ_CHECK(texts.GetReadLocation() > location);
        KESH_FUZZ_CHECK(text.GetNumBytes() < texts.GetReadLocation() - location + 1);
    }

    // A record of every typed value, read over and over to the end.
    InputStreamMemory values(data, size);
    while (values.GetNumRemainingBytes() > 0) {
        bool flag = false;
        uint8_t u8 = 0;
        uint16_t u16 = 0;
        uint32_t u32 = 0;
        uint64_t u64 = 0;
        int8_t i8 = 0;
        int16_t i16 = 0;
        int32_t i32 = 0;
        int64_t i64 = 0;
        float f = 0;
        double d = 0;
        Time time;
        String text;
        values >> flag >> u8 >> u16 >> u32 >> u64 >> i8 >> i16 >> i32 >> i64 >> f >> d >> time >> text;
        // Read as a bool must be usable as one.
        KESH_FUZZ_CHECK(flag == true || flag == false);
        KESH_FUZZ_CHECK(values.GetReadLocation() <= size);
    }
    return 0;
}
