#pragma once

// Handles carry no Vulkan type, so that code outside the renderer (the data store's uploads)
// can hold them without the renderer's headers.
#include <boost/container/small_vector.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace kesh {

// The identifier part of a handle. ID 0 names no resource; a manager table issues 1, 2, 3...
// and never reuses an ID. IDs are unique only within the table that issued them.
class HandleID {
public:
    HandleID() = default;
    explicit HandleID(uint64_t value) : id(value) {}

    uint64_t GetID() const { return id; }
    bool operator==(HandleID const& other) const { return id == other.id; }

protected:
    uint64_t id = 0;
};

// A counted reference to one GPU resource: the ID and a counter shared by every handle
// object of that ID, the owning manager's own key copy included. The manager takes the
// resource back once the counter has fallen to 1 (only its key is left). Copies and
// destruction may happen on any thread; one handle object is used by one thread at a time.
// The counter belongs to the handles, not to the manager, so a handle may outlive it.
class Handle : public HandleID {
public:
    using Counter = std::atomic<int64_t>;

    // The empty handle: ID 0 with a counter of its own at 1.
    Handle() : counter(std::make_shared<Counter>(1)) {}
    // A manager's handle for a new resource: the table's next ID and a fresh counter at 1.
    explicit Handle(uint64_t newID) : HandleID(newID), counter(std::make_shared<Counter>(1)) {}

    Handle(Handle const& other) : HandleID(other), counter(other.counter) { counter->fetch_add(1); }
    // Takes the ID and the counter as they are; the source is left empty with a fresh counter.
    Handle(Handle&& other) : HandleID(other), counter(std::make_shared<Counter>(1)) {
        counter.swap(other.counter);
        other.id = 0;
    }
    // One up on the new counter before one down on the old, so that assigning a handle to
    // itself, or to another copy of the same resource, never lets the count touch 1 between.
    Handle& operator=(Handle const& other) {
        other.counter->fetch_add(1);
        counter->fetch_sub(1);
        id = other.id;
        counter = other.counter;
        return *this;
    }
    // Drops one from this handle's old counter and takes the other's ID and counter; the
    // other is left empty with a fresh counter. Assigning a handle to itself changes nothing.
    Handle& operator=(Handle&& other) {
        if (this == &other)
            return *this;
        counter->fetch_sub(1);
        id = other.id;
        counter = std::move(other.counter);
        other.id = 0;
        other.counter = std::make_shared<Counter>(1);
        return *this;
    }
    virtual ~Handle() { counter->fetch_sub(1); }

    // The live handle objects of this ID (the manager's key included); 1 for an empty handle
    // on its own.
    int64_t GetCount() const { return counter->load(); }
    // True for a handle that names a resource.
    bool IsValid() const { return id != 0; }

private:
    std::shared_ptr<Counter> counter;
};

// Buffer handles that name a range inside a buffer start at byte offset 0 as issued.
class VertexHandle : public Handle {
public:
    using Handle::Handle;
    uint64_t offset = 0;
};

class IndexHandle : public Handle {
public:
    using Handle::Handle;
    uint64_t offset = 0;
};

// A uniform binding uses the offset as the descriptor's byte offset.
class UniformHandle : public Handle {
public:
    using Handle::Handle;
    uint64_t offset = 0;
};

class StorageBufferHandle : public Handle {
public:
    using Handle::Handle;
    uint64_t offset = 0;
};

// A host-visible buffer of the buffer manager: the size asked for and the host address of
// its mapped memory. Usable only with an ID, a size and a mapping.
class SoftHandle : public Handle {
public:
    SoftHandle() = default;
    SoftHandle(uint64_t newID, uint64_t bufferSize, void* mapping)
        : Handle(newID), size(bufferSize), mappedPointer(mapping) {}

    bool IsValid() const { return Handle::IsValid() && size != 0 && mappedPointer != nullptr; }

    uint64_t size = 0;
    void* mappedPointer = nullptr;
};

// A mapped staging buffer of the staging pool, as SoftHandle.
class StagingHandle : public Handle {
public:
    StagingHandle() = default;
    StagingHandle(uint64_t newID, uint64_t bufferSize, void* mapping)
        : Handle(newID), size(bufferSize), mappedPointer(mapping) {}

    bool IsValid() const { return Handle::IsValid() && size != 0 && mappedPointer != nullptr; }

    uint64_t size = 0;
    void* mappedPointer = nullptr;
};

class TLASHandle : public Handle {
public:
    using Handle::Handle;
};

// Keeps the handles it was built from alive (two inside the object, more on the heap) and
// lets them go with itself.
class BLASHandle : public Handle {
public:
    using Handle::Handle;
    boost::container::small_vector<Handle, 2> keptHandles;
};

class ASBIHandle : public Handle {
public:
    using Handle::Handle;
};

class ImageHandle : public Handle {
public:
    using Handle::Handle;
};

class StorageImageHandle : public Handle {
public:
    using Handle::Handle;
};

class MSAAImageHandle : public Handle {
public:
    using Handle::Handle;
};

class SemaphoreHandle : public Handle {
public:
    using Handle::Handle;
};

class ProgramHandle : public Handle {
public:
    using Handle::Handle;
};

class ModuleHandle : public Handle {
public:
    using Handle::Handle;
};

// One upload in flight: its own ID names the upload in the transfer manager's table, and it
// holds the handle of the resource being filled, which finishing the transfer hands out.
// The resource's handle goes first when it is destroyed, then the upload's own part.
template <typename T>
class TransferHandle : public Handle {
public:
    TransferHandle() = default;
    TransferHandle(uint64_t transferID, T destination) : Handle(transferID), resource(std::move(destination)) {}

    T const& GetResource() const { return resource; }

private:
    T resource;
};

}  // namespace kesh

// Manager tables hash a handle by its ID.
template <>
struct std::hash<kesh::HandleID> {
    size_t operator()(kesh::HandleID const& handle) const { return static_cast<size_t>(handle.GetID()); }
};
