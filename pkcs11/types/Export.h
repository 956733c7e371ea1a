// Marks a function as an entry point of the shared library it is linked
// into.  Every library is built with hidden visibility, so only functions
// carrying this mark (and named in the library's export list) are seen by
// other programs.
#pragma once

#define UVN_EXPORT __attribute__((visibility("default")))
