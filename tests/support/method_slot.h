#pragma once
// The virtual slot a pointer to a member function names, for checking our
// declarations of another program's interfaces against its slot numbers.
#include <cstddef>
#include <cstdint>
#include <cstring>

// Under the Itanium C++ ABI on x86-64 a pointer to a virtual method holds
// 1 + the method's byte offset in the table (an odd number; a non-virtual
// method's address is even). Returns the slot (0 the first method), or -1 for
// a method that is not virtual.
template <class Method>
long Method_Slot(Method m) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  static_assert(sizeof(Method) == sizeof rep);
  memcpy(&rep, &m, sizeof rep);
  if ((rep.ptr & 1) == 0) return -1;
  return static_cast<long>((rep.ptr - 1) / sizeof(void*));
}
