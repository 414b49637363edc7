#pragma once

#include "kesh-core/String.h"

#include <cstdint>
#include <vector>

namespace kesh {

class IVeApiSamplingServer;

// Names the code addresses of a crash report through the library's symbol reader: one text
// per address, in order ("<function> (<file name>)", empty for an address no file still
// there names); empty when the library could not answer (logged). Main thread.
std::vector<String> NameCrashAddresses(IVeApiSamplingServer& server, String const& maps,
                                       std::vector<uint64_t> const& addresses);

}  // namespace kesh
