#include "common/allocator.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>

namespace rookwatchd {

std::string allocator_name() {
  // Looked up at run time, so that any binary can tell, linked with mimalloc or not.
  using Version = int (*)();
  using InHeap = bool (*)(const void*);
  const auto version = reinterpret_cast<Version>(::dlsym(RTLD_DEFAULT, "mi_version"));
  const auto in_heap = reinterpret_cast<InHeap>(::dlsym(RTLD_DEFAULT, "mi_is_in_heap_region"));
  if (version == nullptr || in_heap == nullptr) return "the C library's";
  const std::unique_ptr<void, decltype(&std::free)> block(std::malloc(64), &std::free);
  if (!in_heap(block.get())) return "the C library's";
  const int v = version();  // 209 for 2.0.9
  return "mimalloc " + std::to_string(v / 100) + "." + std::to_string(v / 10 % 10) + "." +
         std::to_string(v % 10);
}

}  // namespace rookwatchd
