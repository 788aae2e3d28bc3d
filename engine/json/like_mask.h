#pragma once
// Matches `text` against `mask`: "%" is any run of characters, "_" exactly
// one character, everything else itself (case-sensitive). Returns 1 or 0.
// A walk without a "%" gives up after 256 positions, so equal texts longer
// than 255 characters do not match, and a "%" tries at most 256 places in the
// text. A "%" that is not the last character of the mask needs at least one
// character of text left at its place ("a%%" does not match "a").
int Check_Like_Mask(const char* mask, const char* text);
