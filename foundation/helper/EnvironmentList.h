// Environment variables that hold ";"-lists (search paths and the like).
// These change the process environment and are not serialised.
#pragma once

// Puts value in front of the variable's ";"-list unless it already is one of
// its items: the new text is the value, then ";" and the old text when both
// are not empty.  True when the value is in the list afterwards.
bool HelperAddEnvironmentListItem(const char* name, const char* value);

// Makes value the whole text of the variable (an empty value removes it).
// True when set.
bool HelperSetEnvironment(const char* name, const char* value);
