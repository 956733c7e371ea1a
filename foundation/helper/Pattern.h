// Matching of names against the patterns and lists that configuration values
// hold: name patterns with "*", ";"-lists of programs and of name prefixes,
// and "%NAME%" environment references in texts.
#pragma once

#include <cstddef>

// An empty (or null) text never matches.  A pattern "*" + suffix matches
// texts ending with the suffix ("*" alone matches every text); any other
// pattern matches texts beginning with the pattern without its last
// character (normally a trailing "*").  Letter case counts.  An empty
// pattern matches nothing.
bool StrMatchPattern(const char* text, const char* pattern);

// Replaces each "%NAME%" reference (names of at most 97 characters) by the
// value of the environment variable NAME; an undefined variable gives the
// empty text.  Text inserted from a value is not expanded again.  The scan
// stops at a "%" without a closing "%", and at the first reference whose
// value would no longer fit in size bytes (that reference and the rest stay
// as they are).  True when at least one reference was replaced.
bool StrExpandEnvironment(char* text, size_t size);

// True when one item of the ";"-list is a prefix of the text, compared byte
// for byte over the item's length; the scan ends at the first empty item.
bool StrMatchListPrefix(const char* text, const char* list);

// True when the calling program is in the ";"-list: an item holding a path
// separator ("\" or "/") is a full path (expanded as HelperExpandPath does)
// compared with the program's path; any other item is compared with the
// program's file name, with and then without its extension.  Letter case
// (A-Z) is ignored.  Empty items are skipped.
bool HelperMatchProgramList(const char* list);

// True when the file name of the program (null or empty: the calling
// program) begins with one item of the ";"-list, A-Z folded; the scan ends at
// the first empty item.
bool HelperMatchProcessList(const char* programPath, const char* list);

// The calling program's full path as the list matchers see it.  Default:
// HelperGetApplicationPath.  Tests install their own; null restores it.
typedef bool (*HelperProgramPathFunction)(char* buffer, size_t size);
void HelperSetProgramPathFunction(HelperProgramPathFunction function);
