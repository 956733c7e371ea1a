// The PINs and credentials that the cached-card server holds: clearing the
// cached PINs of every card ("-clear pincache") or of the current user
// ("-clear userpincache", which also logs the user's card sessions out),
// finding the card number and certificate of the user's cached credential,
// and telling whether the card the user logged on with is gone.
//
// The credential items are keyed by the user's name part (the principal
// name cut at '@', ASCII letters lower-cased): number 0 holds the card
// number as text, number 1 the credential's certificate (DER).  They are
// read here, never written.  Everything ends quietly when the server is not
// reachable.
#pragma once

#include <cstddef>
#include <cstdint>

// The item number of a credential's card number and of its certificate.
#define PIN_CACHE_CREDENTIAL_NUMBER 0u
#define PIN_CACHE_CREDENTIAL_CERTIFICATE 1u

// Asks the server for the card numbers that have a PIN item and clears
// them.
void HelperClearPinCache();
// Clears the non-empty cached PIN of each ';'-field of the list but "-".
void HelperClearTokenPins(const char* numbers);
// Logs the current user's card sessions out and clears the PIN of the
// user's cached credential.
void HelperLogoutCurrentUser();
// The lower-cased name part before '@' as a new malloc text (free()); null
// for an empty name.
char* HelperCredentialKey(const char* user);
// The card number of the user's cached credential into number; with both
// outputs also its certificate (a new buffer, delete[]).  True when found.
bool HelperGetCachedCredential(const char* user, char* number, size_t size, uint8_t** certificate,
                               size_t* length);
// True when the current user has a cached credential whose certificate no
// present token holds.
bool HelperIsLogonTokenRemoved();
