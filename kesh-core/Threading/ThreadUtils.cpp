#include "kesh-core/Threading/ThreadUtils.h"

#include <pthread.h>

namespace kesh {

void ThreadUtils::SetCurrentThreadName(String const& name) {
    pthread_setname_np(pthread_self(), GetOSThreadName(name).GetCString());
}

String ThreadUtils::GetOSThreadName(String const& name) {
    std::string_view bytes = name.GetView();
    if (bytes.size() <= kMaxOSNameBytes)
        return name;
    size_t length = kMaxOSNameBytes;
    // Step back over continuation bytes to the start of the character that doesn't fit.
    while (length > 0 && (static_cast<unsigned char>(bytes[length]) & 0xC0) == 0x80)
        --length;
    return String(bytes.substr(0, length));
}

}  // namespace kesh
