#pragma once

#include <cstdint>

namespace kesh::bench {

// Every heap allocation of a program that links HeapAllocations.cpp is counted, on every
// thread, through a replaced global operator new; a benchmark reports how many one
// operation makes by reading the counts before and after it.
uint64_t GetHeapAllocationCount();
uint64_t GetHeapAllocatedBytes();

}  // namespace kesh::bench
