// Fixed 128-byte texts: every name, value and command text the handler keeps.
#pragma once

#include <cstddef>

inline constexpr size_t kTextSize = 128; // at most 127 characters and the NUL

// Whether `len` bytes at `text` would fit a fixed text: fewer than 128 of
// them, and no NUL among them (it would end the text early).
bool FitsText(const char *text, size_t len);

// Copies `len` bytes into `dst` and terminates them. Refuses (and leaves
// `dst` empty) a text that does not fit or holds a NUL byte: a cut or
// shortened number would command a different move.
bool CopyText(char (&dst)[kTextSize], const char *src, size_t len);

// `first`, a comma, `second` into `dst`; false (and `dst` empty) when that
// would not fit, in which case the caller must not use it.
bool JoinText(char (&dst)[kTextSize], const char *first, const char *second);

// True when `text` holds a control character (0x01 to 0x1F, or 0x7F). A
// value passed on to the camera as text must not: a line break or escape in
// it could be read by the configuration service as something else.
bool HasControlCharacter(const char *text);
