#pragma once
// Readers for the one-line JSON messages of the system. Nothing is parsed
// into a tree: a value is found by its key in the raw text. Every message of
// the engine, the connector, the plug-in, the GUI and the updater is written
// against exactly these rules, so they stay as they are:
//  - the key is searched as plain bytes anywhere in the text (inside other
//    keys or values too), and only its first occurrence counts;
//  - there are no escapes: a backslash is an ordinary character;
//  - a value that is not a string or a bracket runs up to the next "]" or
//    "}": a comma does not end it, callers read the leading number of it;
//  - bytes 1-32 and 128-255 are white space around the colon.

// Finds the value of `key` in `src` and copies at most `maxlen` characters of
// it into `dst` (which holds maxlen + 1 bytes; it is always terminated).
// `key` is usually quoted ("\"type\""); an empty key takes the first "{" of
// the text as the value. Returns 0 when nothing is found, otherwise the index
// in `src` just behind the value:
//  - a string: the closing quote + 1; cut at maxlen: the first character not
//    copied + 1; unterminated: the index of the end of the text;
//  - "[...]" or "{...}" (brackets without their outer pair): the closer, or
//    where the copy stopped;
//  - anything else: the character that ended the copy.
// The result may be the index of the terminating NUL; a caller that searches
// on one character behind it must check that first.
int x_json(const char* src, const char* key, char* dst, int maxlen);

// Size of the buffer find_json_tag writes into.
constexpr int kJsonTagSize = 10000;

// Walks a path of unquoted keys separated by ":" down nested values. `amount`
// holds one digit per level: which occurrence at that level is wanted (1 the
// first, 0 an empty value). `dst` holds kJsonTagSize bytes; values are cut at
// 9,998 characters. Returns 1 and the value in `dst`, or 0 with `dst` empty
// (left as it was when `amount` is missing or empty).
int find_json_tag(const char* src, const char* path, char* dst, const char* amount);
