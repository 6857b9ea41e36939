// Task memory: the allocator by which COM callers and callees hand memory to each other.
#include <cstdlib>

#include "platform/com/Com.h"

// A request for 0 bytes still yields a block of its own, so that a null result always
// means that memory ran out.
void* CoTaskMemAlloc(SIZE_T size) { return std::malloc(size == 0 ? 1 : size); }

void* CoTaskMemRealloc(void* memory, SIZE_T size) {
  if (memory == nullptr) return CoTaskMemAlloc(size);
  if (size == 0) {
    std::free(memory);
    return nullptr;
  }
  return std::realloc(memory, size);  // null on failure, with `memory` still valid
}

void CoTaskMemFree(void* memory) { std::free(memory); }
