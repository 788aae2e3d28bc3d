#pragma once
// Whether a client's text is a command at all: one JSON object (RFC 8259
// syntax: strings, numbers, true, false, null, arrays and objects nested at
// most kJsonCheckDepth deep, blanks around them) with a member "type" at its
// top level whose value is a string. Strings are read with their escapes, or
// else by the system's own rule that a backslash is an ordinary character
// (its senders write paths such as "\\.\COM3" unescaped). The readers of
// json_reader.h then take the values from it as they always have.
#include <cstddef>

constexpr int kJsonCheckDepth = 32;

// Checks the len bytes at text (which need not end with a NUL).
bool json_object_with_type(const char* text, size_t len);
// The same by RFC 8259 alone: every backslash in a string begins one of its
// escapes, and strings are UTF-8 (RFC 3629: no stray or cut sequence, no
// longer form than needed, no encoded surrogate). For what the system
// writes itself, which strict readers take. The command check above takes
// bytes that are not UTF-8.
bool json_strict_object_with_type(const char* text, size_t len);
