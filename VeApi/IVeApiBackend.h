#pragma once

namespace kesh {

class IVeApiSamplingServer;

// What the library gives its host besides the C functions: the instance itself, returned by
// veInitialize. The library owns it; the host never deletes it, hence no virtual destructor.
class IVeApiBackend {
public:
    // The instance's sampling server: built by the first call, the same object afterwards;
    // null only when it could not be built.
    virtual IVeApiSamplingServer* GetSamplingServer() = 0;

protected:
    ~IVeApiBackend() = default;
};

}  // namespace kesh
