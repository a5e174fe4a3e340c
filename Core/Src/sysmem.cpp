// Heap for the runtime library's allocator: from the end of .bss up to the stack reserve.

#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
// Linker symbols: their addresses are the values.
extern uint8_t _end[];      // first heap byte
extern uint32_t _estack[];  // top of SRAM
extern uint8_t _Min_Stack_Size[];
}

extern "C" {

// Current end of the heap; null until the first call. Named for the debugger as a C
// module would name it: C++ would mangle a static.
static uint8_t* __sbrk_heap_end __asm__("__sbrk_heap_end") = nullptr;

// Hands out memory that follows the previous block, which the allocator relies on.
// The limit is the stack reserve, not _Min_Heap_Size: the heap may use all free SRAM.
void* _sbrk(ptrdiff_t incr) {
  const uintptr_t limit =
      reinterpret_cast<uintptr_t>(_estack) - reinterpret_cast<uintptr_t>(_Min_Stack_Size);
  if (__sbrk_heap_end == nullptr) {
    __sbrk_heap_end = _end;
  }
  const uintptr_t end = reinterpret_cast<uintptr_t>(__sbrk_heap_end);
  if (end + static_cast<uintptr_t>(incr) > limit) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  __sbrk_heap_end += incr;
  return reinterpret_cast<void*>(end);
}

}  // extern "C"
