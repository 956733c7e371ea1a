// Soft tokens made, imported, found and deleted by name.
//
// A soft token exists for the module when its file is registered at a
// numbered position of the soft-token section of the local configuration
// (SoftTokenPosition.h) and the module has been re-initialised: position n
// is slot 99 + n, whose "Soft Token Info" object names the file
// (SoftTokenInfo.h).  These helpers keep the registration, the file and the
// information object in step, and ask the running agents to let go of
// their sessions around each change (HelperRefresh command 25).
//
// The token file of a label is the soft-token root + label + extension, so
// a label is cleaned first: at most 32 bytes of UTF-8, and every character
// that a file name or a configuration value cannot hold ('"', '*', '/',
// ':', '<', '>', '?', '\', '|', control characters and DEL) becomes '_'.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

// Longest label in UTF-8 bytes.
inline constexpr size_t kSoftTokenLabelMax = 32;
// The last position a created token may take, and an imported one.
inline constexpr int kSoftTokenCreatePositions = 667;
inline constexpr int kSoftTokenImportPositions = 666;
// Deleting renumbers the positions up to this one.
inline constexpr int kSoftTokenRenumberPositions = 99;
// A PIN rule that is not given.
inline constexpr uint32_t kSoftTokenRuleNotGiven = 0xFFFFFFFFu;

// What create and import do when a token with the label exists.
enum SoftTokenMode : uint32_t
{
    // Any value but the three below: a new token beside the existing one.
    SOFT_TOKEN_MODE_NEW = 0,
    // Keep and use the existing token.
    SOFT_TOKEN_MODE_KEEP = 1,
    // Copy its file aside (HelperPkcs11BackupFile), delete it, make anew.
    SOFT_TOKEN_MODE_BACKUP = 2,
    // Delete it, make anew.
    SOFT_TOKEN_MODE_REPLACE = 3,
};

// Replaces, in place, each character that a token label may not hold by
// '_' (traced "HelperPkcs11 - Character %c not allowed in TokenLabel"; a
// control character as its code).
void HelperPkcs11CheckTokenLabel(char* label);

// Copies the file to the first free name of path + "." + three digits, 001
// to 999 and then 000, created exclusively (an existing file or link is
// never written through), owner-only.  0; 6 when the path has 256
// characters or more, it cannot be read, or no name is free.
CK_RV HelperPkcs11BackupFile(const char* path);

// True when a soft token named label (trailing blanks of the stored name
// cut), or one whose file is the label's token file, is served (letter case
// ignored); *slot its slot (0xFFFFFFFF when none), and its file into path
// (260 bytes) when that is given.
bool HelperPkcs11FindToken(const char* label, CK_SLOT_ID* slot, char* path);

// True when a slot of 100 or above serves the file (letter case ignored),
// the last such slot in *slot.
bool HelperPkcs11FindNewToken(const char* path, CK_SLOT_ID* slot);

// Creates a soft token with the label (cut to 32 bytes and cleaned): the
// first free position of 1 to 667, the PIN rules that are given (not
// kSoftTokenRuleNotGiven) written into [SoftToken] of the local
// configuration, the module re-initialised, the new slot found and its
// information object written.  A file already lying at the token's path is
// deleted in modes 2 and 3, and copied aside first in the others.  0 and
// the slot; 6 on failure, the registration and the file rolled back when
// the new slot does not appear.
CK_RV HelperPkcs11CreateSoftToken(uint32_t mode, const char* label, uint32_t pinMinLength,
                                  uint32_t pinMaxLength, uint32_t pinType, CK_SLOT_ID* slot);

// Imports a token file held in memory under the label (cleaned, not cut),
// registered in section "SoftToken" of the local configuration (keys 1 to
// 666) and written owner-only.  84 (CKR_FUNCTION_NOT_SUPPORTED) unless
// [SoftToken] AllowImport of the global configuration is set and not 0; 0
// and the slot; 6 on failure.
CK_RV HelperPkcs11AddSoftToken(uint32_t mode, const char* label, CK_SLOT_ID* slot, const uint8_t* data,
                               size_t length);

// Deletes the soft token of the slot: its registration (positions 1 to 99
// renumbered without a gap), the token emptied and released by the module,
// its file removed.  0 when the file is gone; 6 for a slot below 100, one
// without information object or registration, or a file that stays.
CK_RV HelperPkcs11DeleteSoftToken(CK_SLOT_ID slot);

// Asks the running agents to let go of the tokens before a change, and
// tells them the change is over; nothing for the system account.
void HelperPkcs11WaitForAgents();
void HelperPkcs11WaitForAgentsDone();
