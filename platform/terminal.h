#pragma once
// The terminal a console program was started from, where it waits for a key.

// Whether fd is a terminal.
bool terminal_is(int fd);

// Waits for one key typed on the terminal fd: its line editing and echo are
// off meanwhile (no Enter is needed, and the key is not shown), and set back
// afterwards. Returns 1 when a key came, 0 when the input ended, -1 when fd
// is no terminal.
int terminal_wait_key(int fd);
