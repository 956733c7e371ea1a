// The PIN through the credential prompt ([Dialog] Advanced 3): the prompt
// (platform/UiCredentialPrompt.h) is fed with a certificate-logon block that
// names the certificate's key container and the provider; the PIN comes
// back packed in the answer block, is unpacked, and the token is logged in
// with it.  A PIN the token refuses opens the prompt again with the
// matching smart-card error.
//
// The certificate-logon block, every pointer stored as an offset from the
// block's start, little-endian:
//   0  MessageType (13; 15 also accepted in an answer)
//   8  DomainName, 24 UserName, 40 Pin: each Length, MaximumLength (16-bit
//      bytes), 4 bytes of padding, the 64-bit offset of the UTF-16 text
//   56 Flags (0), 60 CspDataLength, 64 the 64-bit offset of the CSP data
//   72 the Pin text of an answer, then the CSP data:
//      0 dwCspInfoLen (= CspDataLength), 4 MessageType 1, 8 context (64
//      bits, 0), 16 flags 0, 20 KeySpec, 24/28/32/36 the offsets in
//      characters of the card name (empty, 0), reader name (empty, 1),
//      container name (2) and provider name, 40 the four NUL-terminated
//      UTF-16 texts.  CspDataLength = 48 + 2 x (container + provider
//      characters).
//
// Trace lines use the words "DlgCredUI" and "Kerberos"; no PIN is traced.
#pragma once

#include "client/ShowDialogParams.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t kDlgCertificateLogonHeader = 72;

// The block for the provider and container names and the key spec; with a
// packed PIN the answer block a prompt returns.  False when a text does not
// convert.
bool DlgBuildCertificateLogon(const char* cspName, const char* containerName, uint32_t keySpec,
                              std::vector<uint8_t>& block, const char* packedPin = nullptr);

// The PIN of an answer block into pin (size bytes, NUL-terminated): false
// for a block under 72 bytes, of another message type, with a CSP data
// length that differs from its dwCspInfoLen ("Kerberos - Bad size"), with
// offsets outside the block, or a PIN that does not unpack or fit.
bool DlgReadCertificateLogon(const std::vector<uint8_t>& block, char* pin, size_t size);

// Packs a PIN for an answer block under a key drawn once per process, and
// unpacks it; false when the text does not fit or does not unpack.
bool DlgCredPackPin(const char* pin, std::string& packed);
bool DlgCredUnpackPin(const char* packed, char* pin, size_t size);

// The error code a prompt shows after a login result: 0 for none (0), OK
// and already logged in; 0x8010006B for a wrong or invalid PIN; 0x8010006C
// for a blocked one; 0x8009002D for any other.
uint32_t DlgCredUIErrorCode(CK_RV previous);

// The key spec of a certificate: 2 when its key usage has non-repudiation
// (0x40 of its first byte), else 1.
uint32_t DlgCredUIKeySpec(const uint8_t* der, uint64_t length);

// One prompt for the record's certificate after the previous login result:
// true with the PIN in pin (64 bytes).  *unavailable is set when no prompt
// could be shown.
bool DlgCredUIPrompt(const char* caption, const char* message, const ShowDialogParams& params, CK_RV previous,
                     char* pin, bool* unavailable = nullptr);

// Prompts until the token of the record's slot is logged in (1) or the
// person cancels (2); -1 when no prompt can be shown at all (nothing was
// asked).  The record's PIN buffer receives the PIN.
int DlgCredUILogon(ShowDialogParams* params);

// The provider name the credential block carries: [CSP] Name, else the
// product name and " - CSP".
std::string DlgProviderName();
