#pragma once

namespace kesh {

// A scope around work that creates objects of the platform's object runtime. Linux has no
// such runtime, so the scope does nothing; code shared with other platforms keeps its
// scopes as they are.
class ObjCAutoReleasePool {
public:
    // Not defaulted: a scope object that is never read would otherwise draw an
    // unused-variable warning at every use.
    ObjCAutoReleasePool() {}
    ~ObjCAutoReleasePool() {}
    ObjCAutoReleasePool(ObjCAutoReleasePool const&) = delete;
    ObjCAutoReleasePool& operator=(ObjCAutoReleasePool const&) = delete;
};

}  // namespace kesh
