#pragma once

namespace kesh {

class VulkanSampler;
struct SamplerState;

// Where shader programs take their immutable samplers from: the image manager, which makes
// one sampler per state at start-up. Any thread.
class ISamplerSource {
public:
    // The sampler of the state; null, after an error line, for a state that has none.
    // Callers treat null as a failed bind.
    virtual VulkanSampler const* FindSampler(SamplerState const& state) const = 0;

protected:
    ISamplerSource() = default;
    ISamplerSource(ISamplerSource const&) = default;
    ISamplerSource& operator=(ISamplerSource const&) = default;
    ~ISamplerSource() = default;
};

}  // namespace kesh
