#pragma once

// Marks what the shared library exports. The library is built with hidden visibility, so
// everything else (the detail:: helpers, the private records) stays out of its ABI.
#if defined(__GNUC__) || defined(__clang__)
#define TOLVANE_EXPORT __attribute__((visibility("default")))
#else
#define TOLVANE_EXPORT
#endif
