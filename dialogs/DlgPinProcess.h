// The PIN of a process that may not show windows (a listed program of
// [Dialog] NoUserInterface, a process without a display): a helper process
// of the launcher ("-getpin") shows the PIN dialog in the user's session and
// hands the PIN back through an exchange file; the login happens in the
// caller.
//
// The exchange is private to the caller and its helper:
//  - the file lies in the user's private folder (DlgGetLowFolder, mode
//    0700) and is made with an exclusive open, mode 0600; its name carries
//    the caller's process id and 8 random hex digits, so two callers for
//    one token never share it;
//  - its 64 bytes are the PIN buffer (the PIN, NUL-padded) enciphered with
//    triple DES under a 24-byte key the caller draws for this call alone
//    and hands to the helper on its standard input (48 hex digits), never
//    on its command line; the file alone tells nothing;
//  - the caller deletes the file on every path and wipes key and buffers.
//
// Trace lines use the words "DlgPin" (caller) and "DlgGetPin" (helper); no
// PIN and no key is ever traced.
#pragma once

#include "client/ShowDialogParams.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The size of the exchange file and of its key.
inline constexpr size_t kDlgPinExchangeSize = SHOW_DIALOG_PIN_SIZE;
inline constexpr size_t kDlgPinKeySize = 24;

// The exchange file of a token id text in folder (with its trailing "/"):
// "~" + prefix + the first 16 characters of the id text + "-" + the process
// id + "-" + 8 hex digits + ".bin".  Empty when there is no randomness.
std::string DlgPinExchangeName(const std::string& folder, const char* idText);

// Enciphers (encrypt) or deciphers the 64-byte buffer in place under the
// key; false when the cipher fails.
bool DlgPinExchangeCipher(bool encrypt, const uint8_t* key, uint8_t* buffer);

// Starts the launcher with "-getpin" for the record's token and waits for
// it (60 seconds), then reads the exchange file (10 more tries, 111 ms
// apart): true when 64 bytes came back and deciphered to a terminated PIN,
// which is then in the record's PIN buffer.
bool DlgPinFromNewProcess(ShowDialogParams* params);

// The "-getpin" command of the helper process: options "-getpin" (the
// token id text), "-action", "-store" (the exchange file, which must lie
// in the user's private folder), "-timeout", "-config"; the key on the
// standard input.  Logs out a token that is logged in, asks for the PIN
// (DlgEnterPin) and writes the enciphered buffer to the store.  1 OK, 2
// cancel or failure.
int DlgGetPin(UiWindow window, const char* commandLine);
