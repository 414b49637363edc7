#pragma once

#include "kesh-core/ThreadID.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/ScopedLock.h"

#include <memory>
#include <unordered_map>

namespace kesh {

// One value per thread for one owner, made on the thread's first Get and kept until the
// holder is destroyed (a thread that ends doesn't release its value). The lock guards only
// the lookup: each value is used by its own thread alone.
template <typename Value>
class ThreadLocal {
public:
    Value& Get() {
        ScopedLock guard(lock);
        std::unique_ptr<Value>& slot = values[ThreadID::GetCurrentThreadID().GetNumber()];
        if (!slot)
            slot = std::make_unique<Value>();
        return *slot;
    }

private:
    CriticalSection lock;
    std::unordered_map<uint64_t, std::unique_ptr<Value>> values;
};

}  // namespace kesh
