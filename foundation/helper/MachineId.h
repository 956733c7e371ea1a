// Identifiers of the machine and of the user on it: the hardware address of
// a network adapter, the system text, and a per-user device identifier that
// the local configuration keeps only in protected form.
#pragma once

#include <cstddef>

// Size of the texts HelperProtectText works on, terminator included.
#define HELPER_PROTECT_TEXT_SIZE 512

// The hardware address of the last network adapter that has an IPv4 address
// other than 0.0.0.0 and a hardware address that is not all zero, as
// upper-case hex bytes joined by "-" (00-1A-2B-3C-4D-5E).  size must be more
// than 17.  True when an address was written.
bool HelperGetAdapterAddress(char* buffer, size_t size);

// The system text ("Linux 6.1.0 x86_64": kernel name, release and machine)
// and the adapter address (empty when there is none), both traced.  True
// when the system text was found and fits.
bool HelperGetSystemId(char* system, size_t systemSize, char* id, size_t idSize);

// Base64 in place.  Encoding reads *length bytes (strlen(text) when length
// is null); decoding reads strlen(text) characters.  The result is written
// back, terminated, only when it is shorter than size; *length (when given)
// then receives its byte count.  True when the result fits.
bool HelperBase64InPlace(bool encode, char* text, size_t size, size_t* length);

// Protects the text in place for the current user (sealed with the user's
// data protection key, then Base64), or undoes that.  The text buffer holds
// HELPER_PROTECT_TEXT_SIZE bytes.  On failure the text is emptied.  True
// when the result is not empty.
bool HelperProtectText(bool protect, char* text);

// The device identifier of this user and product: 32 random characters
// (0-9, a-z, A-Z), made on first use and kept protected in [DeviceID]
// <product id> ("Default" without a product id) of the local
// configuration.  A new malloc text (free()), or null when anything fails.
char* HelperGetDeviceId();
