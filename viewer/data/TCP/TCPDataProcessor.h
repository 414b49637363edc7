#pragma once

#include <cstdint>
#include <vector>

namespace kesh {

class ProfilerData;

// Where the decoder takes received bytes from: the live client's read thread, or a test.
class ITCPReceivedData {
public:
    virtual ~ITCPReceivedData() = default;
    // Every byte received since the previous call, possibly none. `spare` is emptied and its
    // storage may become the next receive buffer.
    virtual std::vector<uint8_t> GetAvailableData(std::vector<uint8_t> spare) = 0;
};

// Decodes the message stream of a live connection into the session store. Each pass takes
// the bytes received since the previous one, applies every complete message in arrival
// order and keeps the unfinished beginning of a message for the next pass.
//
// The stream is outside input. A message that breaks the format (a length below 3 or above
// the longest message, an unknown type, fewer bytes than its type's fixed fields, an invalid
// channel or counter ID, a marker text without its NUL, a flow that ends before it starts)
// ends decoding with one error line and the status Malformed; a store that can no longer
// write ends it with StoreFailed. Either way what was stored stays stored and later bytes
// are taken and dropped. Only the client's thread calls it.
class TCPDataProcessor {
public:
    enum class Status { Ok, Malformed, StoreFailed };

    TCPDataProcessor(ITCPReceivedData& receivedData, ProfilerData& sessionStore)
        : source(&receivedData), store(&sessionStore) {}

    // One pass; the number of new bytes taken, whether or not any message was complete.
    uint64_t ProcessNewData();

    Status GetStatus() const { return status; }

private:
    // Applies one message; `payload` is the type byte and the fields, `size` bytes.
    // `streamOffset` is where the message began, for the log.
    bool DecodePayload(uint8_t const* payload, uint32_t size, uint64_t streamOffset);
    // Checks a message length read at `streamOffset`.
    bool IsValidLength(uint32_t length, uint64_t streamOffset);
    void Fail(Status failure, char const* reason, uint64_t streamOffset, uint32_t value);

    ITCPReceivedData* source;
    ProfilerData* store;
    // Between passes: the unfinished beginning of a message (or nothing).
    std::vector<uint8_t> buffer;
    // The leftover set aside during a pass; kept to reuse its storage.
    std::vector<uint8_t> aside;
    // Bytes of the stream before the buffer's first byte.
    uint64_t streamPosition = 0;
    Status status = Status::Ok;
};

}  // namespace kesh
