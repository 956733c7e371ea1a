// Resolving the host of a URL to the text of its first address.
#pragma once

#include <cstddef>

// Longest address text HelperResolveHost hands out, without terminator.
#define HELPER_ADDRESS_TEXT_MAX 64

// The address (an in_addr for AF_INET, an in6_addr for AF_INET6) as text
// into buffer (size bytes); an empty text for another family or when it does
// not fit.  Returns the buffer.
char* HelperAddressToText(int family, const void* address, char* buffer, size_t size);

// Resolves the host of a URL ("https://host:port/path") or of a bare host
// name (with or without ":port"; an IPv6 literal in brackets) with the
// system's resolver, any address family, and writes the first address whose
// text is shorter than 65 characters into address (at least 65 bytes;
// emptied on entry).  True when an address was found.
bool HelperResolveHost(const char* urlOrHost, char* address);
