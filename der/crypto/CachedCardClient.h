// The client side of the cached-card server: small items per card (a PIN,
// a user name, a card's cache-file text) kept in the memory of one process
// of the user's session and reached by every other process of that user
// over the shared channel "CachedCard".  The channel's objects are the
// user's own (owner-only), so items never reach another user's processes.
//
// Layout of the channel's memory block (numbers big-endian):
//   0       1  command: 0 store, 1 get, 128 run library function, 254 list,
//              255 stop
//   1       1  id length L (the server takes at most 63 id characters)
//   2       L  item id, no terminator
//   2 + L   4  data size N (a get sends 0; the reply puts the size of the
//              returned data there, 0 when there is none)
//   6 + L   N  data
// The list reply puts the number of items into bytes 0 to 3.
//
// Item data travel padded with 1 to 8 bytes that each hold the pad count,
// to a multiple of 8, and protected (HelperProtectBuffer) under the item id;
// the server keeps them as received.  The protection lives in this layer,
// so the client does too.
#pragma once

#include <cstddef>
#include <cstdint>

// The channel's name.
#define CACHED_CARD_CHANNEL "CachedCard"
// Commands of the request area.
#define CACHED_CARD_STORE 0u
#define CACHED_CARD_GET 1u
#define CACHED_CARD_RUN 128u
#define CACHED_CARD_LIST 254u
#define CACHED_CARD_STOP 255u
// Longest id the server keeps, without terminator, and the id room.
#define CACHED_CARD_ID_MAX 63u
#define CACHED_CARD_ID_ROOM 64u
// Longest data of a store request and of a reply.
#define CACHED_CARD_DATA_MAX 261884u
// Room of a get reply: 262,138 less the id length.
#define CACHED_CARD_REPLY_ROOM 262138u
// The item numbers of a card number.
#define CACHED_CARD_PIN 0x01000001u
#define CACHED_CARD_USER 0x04000001u
#define CACHED_CARD_DOMAIN 0x08000001u
#define CACHED_CARD_LOGON 0x80000001u
// The number that names the list command.
#define CACHED_CARD_ALL 0xFFFFFFFFu
// Time-outs of a client for the channel mutex and for the reply.
#define CACHED_CARD_TIMEOUT_MS 999u

// The item id "%.*s_%.8X" of a name and number, or without a name "*_%.8X"
// (every item of a non-zero number) or "_" (number 0).  The id must stay
// under 64 characters; false when it does not (or does not fit size).
bool HelperCachedCardItemId(const char* name, size_t nameLength, uint32_t number, char* out, size_t size);

// True when [SingleSignOn] UseCache is on (default on), the calling program
// is not listed in [SingleSignOn] Disable and the channel can be opened.
bool HelperIsCachedCardAvailable();

// Stores data (size bytes) as the item of name and number: padded,
// protected under the item id except for the list number, and sent with
// command 0 (128 when the number's top bit is set, 254 for the list number
// CACHED_CARD_ALL).  True when the server answered.
bool HelperCachedCardSend(const char* name, size_t nameLength, uint32_t number, const void* data,
                          size_t size);

// Asks for the item of name and number (without a name and number 0 the
// stop command, which the server does not answer with data).  True on an
// answer; *data is then a new buffer (delete[]) of *size bytes, or null
// with size 0 when the server has no data.  A named item's data are
// unprotected and the pad cut off.  A reply that claims more than
// CACHED_CARD_DATA_MAX bytes, or more than the block holds, is refused
// before anything is copied.
bool HelperCachedCardRequest(const char* name, size_t nameLength, uint32_t number, uint8_t** data,
                             size_t* size);

// Unprotects item data in place under the item id and cuts the pad off;
// *length the data left.  False (traced) when it does not unprotect or its
// pad count is not 1 to 8.
bool HelperCachedCardUnprotect(const char* id, uint8_t* data, size_t size, size_t* length);

// The item as text into buffer (terminated); true when a non-empty text
// shorter than size was copied.
bool HelperCachedCardGetText(const char* name, uint32_t number, char* buffer, size_t size);
