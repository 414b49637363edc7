/*
 * Looks up counter values and moves them between memory and a small binary file. Save writes an
 * 8-byte header and then one fixed-size record per pair; Load checks the header's major version
 * and reads records until one comes up short. No count is stored, so the file's length alone tells
 * how many pairs there are: 10 pairs make 88 bytes. Both copy fields in the machine's own byte
 * order, so their offsets must change together.
 */
#include "viewer/data/CountersValueSnapshot.h"

#include "viewer/data/DiskFloor.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/IO/InputStreamFile.h"
#include "kesh-core/IO/OutputStreamFile.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/ProductInfo.h"

#include <cerrno>
#include <cstring>

namespace kesh {

namespace {

constexpr char kMagic[4] = {'V', 'E', 'I', 'C'};
constexpr size_t kHeaderSize = 8;
constexpr size_t kRecordSize = 8;

}  // namespace

// Returns the first match; an empty optional tells a counter that is absent from one whose value
// is 0.
std::optional<float> CountersValueSnapshot::GetValue(uint16_t counterID) const {
    for (CounterValuePair const& pair : pairs) {
        if (pair.counterID == counterID)
            return pair.value;
    }
    return std::nullopt;
}

bool CountersValueSnapshot::Save(File const& file) const {
    // A write refused for want of disk counts as the disk being full, for the session storing.
    auto const failed = [&file](char const* what) {
        // Copied before anything else runs, since the calls below may change errno.
        int const error = errno;
        DiskFloor::NoteWriteFailure(error);
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Failed saving counters value snapshot to '", file,
                                 "', ", what, ": ", std::strerror(error));
        return false;
    };
    std::unique_ptr<OutputStreamFile> stream = OutputStreamFile::Create(file, true);
    if (stream == nullptr)
        return failed("stream creation failed");
    Version const& version = ProductInfo::GetCurrent().version;
    uint8_t header[kHeaderSize];
    std::memcpy(header, kMagic, sizeof(kMagic));
    // The version fills the header's second half: major at byte 4, minor at 5, micro at 6 and 7.
    // Load compares byte 4 only.
    header[4] = version.major;
    header[5] = version.minor;
    std::memcpy(header + 6, &version.micro, sizeof(version.micro));
    if (stream->WriteBytes(header, kHeaderSize) != kHeaderSize)
        return failed("could not write header");
    for (CounterValuePair const& pair : pairs) {
        // Zeroed so that bytes 2 and 3, which no field fills, are written as zeros and not as
        // stray stack contents.
        uint8_t record[kRecordSize] = {};
        std::memcpy(record, &pair.counterID, sizeof(pair.counterID));
        std::memcpy(record + 4, &pair.value, sizeof(pair.value));
        if (stream->WriteBytes(record, kRecordSize) != kRecordSize)
            return failed("could not write value");
    }
    // A full disk shows only when the buffered bytes reach the file.
    if (!stream->Close())
        return failed("could not write value");
    return true;
}

bool CountersValueSnapshot::Load(File const& file) {
    char const* const failure = "Failed loading counters value snapshot from '";
    // Cleared before the first possible failure, so that no early return leaves old pairs behind.
    pairs.clear();
    std::unique_ptr<InputStreamFile> stream = InputStreamFile::Create(file, true);
    if (stream == nullptr) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, failure, file, "', stream creation failed.");
        return false;
    }
    uint8_t header[kHeaderSize];
    if (stream->ReadBytes(header, kHeaderSize) != kHeaderSize) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, failure, file, "', could not read header.");
        return false;
    }
    uint8_t const runningMajor = ProductInfo::GetCurrent().version.major;
    if (runningMajor == 0 || runningMajor != header[4]) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, failure, file, "', incompatible header version.");
        return false;
    }
    uint8_t record[kRecordSize];
    // A file holding just the header loads as an empty snapshot and counts as success.
    while (stream->ReadBytes(record, kRecordSize) == kRecordSize) {
        CounterValuePair pair;
        std::memcpy(&pair.counterID, record, sizeof(pair.counterID));
        std::memcpy(&pair.value, record + 4, sizeof(pair.value));
        // Appended without SetValue, so an ID repeated in the file stays twice, and GetValue finds
        // the earlier one.
        pairs.push_back(pair);
    }
    return true;
}

}  // namespace kesh
