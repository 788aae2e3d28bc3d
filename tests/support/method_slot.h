#pragma once
// The virtual slot a pointer to a member function names, for checking our
// declarations of another program's interfaces against its slot numbers.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// Holds our declarations against the other program's facts, name by name:
// each fact is a {name, number} pair (a method's slot, an enum's value) and
// ours the same pairs as our declarations give them, in any order. A fact
// we do not declare is a fatal failure (wrap the call in
// ASSERT_NO_FATAL_FAILURE), a different number a failure.
template <class Facts, class Ours>
void Expect_Declared_As(const Facts& facts, const Ours& ours) {
  for (const auto& [name, number] : facts) {
    bool declared = false;
    for (const auto& [our_name, our_number] : ours) {
      if (std::string_view(our_name) != name) continue;
      declared = true;
      EXPECT_EQ(our_number, number) << name;
    }
    ASSERT_TRUE(declared) << name << " is not declared";
  }
}
