// The user name of the current session and of the logged-on principal.  On
// Linux both come from the password database entry of the process's real
// user: there is no terminal-services session name and no principal domain.
#pragma once

#include <cstddef>

// The session's user name (buffer of 100); copied only when shorter than
// size.  True when it was read and copied.
bool HelperGetSessionUserName(char* buffer, size_t size);

// The principal's name cut at its first '@'; true when that part fits.
bool HelperGetUserPrincipalName(char* buffer, size_t size);

// The principal name source (at most 255 characters); default: the login
// name.  Tests install a source that returns "user@realm" forms; null
// restores it.
typedef bool (*PrincipalNameFunction)(char* buffer, size_t size);
void HelperSetPrincipalNameFunction(PrincipalNameFunction function);
