#pragma once

#include "kesh-core/IO/OutputStream.h"

#include <memory>

namespace kesh {

// Passes every write on to a target stream, either one that the caller keeps alive (the
// decorator must then be destroyed first) or one that it owns and destroys with itself.
class OutputStreamDecorator : public OutputStream {
public:
    explicit OutputStreamDecorator(OutputStream& destination) : target(&destination) {}
    explicit OutputStreamDecorator(std::unique_ptr<OutputStream> destination)
        : owned(std::move(destination)), target(owned.get()) {}

    uint64_t WriteBytes(void const* data, uint64_t size) override { return target->WriteBytes(data, size); }
    void Flush() override { target->Flush(); }
    bool SetWriteLocation(uint64_t location) override { return target->SetWriteLocation(location); }
    uint64_t GetWriteLocation() const override { return target->GetWriteLocation(); }

private:
    std::unique_ptr<OutputStream> owned;
    OutputStream* target;
};

}  // namespace kesh
