// Encrypting and decrypting CMS messages with certificates: the built-in
// envelopedData functions over the tokens first, and the main library's
// export DecryptData that outside programs call.
//
// The CryptoAPI encryption and decryption come with the providers' message
// helpers: until they exist a failure of the built-in path is the result,
// and the fallback the flag or a known recipient would allow finds no
// provider to run.  Trace lines use the component word "Certificate".
#pragma once

#include "pkcs11/types/Export.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstdint>

class CCertificate;

// An envelopedData of the data for the recipients (Pkcs7Encrypt with the
// content cipher, the key-encryption OID and the append flag).  On success
// a new[] buffer the caller releases with delete[].
CK_RV CertificateEncrypt(const char* cipherOid, const uint8_t* data, uint64_t length,
                         CCertificate** recipients, uint64_t count, const char* keyEncryptionOid,
                         bool appendCertificates, uint8_t** message, uint64_t* messageLength);

// Opens the envelopedData with the record's token key, or with the first
// recipient's found on a token when record is null; context is the parent
// window of the PIN dialog.  The message's outer element must be whole
// within length (else 6).  PIN and token errors (0xA0, 0xA1, 0xA2, 0xA4,
// 0xE0) are returned as they are, whatever the fallback flag says.  On
// success a new[] buffer the caller releases with delete[].
CK_RV CertificateDecrypt(void* context, CCertificate* record, const char* pin, bool fallback,
                         const uint8_t* message, uint64_t length, uint8_t** content, uint64_t* contentLength);

extern "C"
{

    // Opens an envelopedData and copies its content to output: 0x150 when
    // the output room is smaller than the message (nothing is written),
    // else CertificateDecrypt's result.  Only the low byte of fallback
    // counts.  outputLength in: the room, out: the content's length.
    UVN_EXPORT CK_RV DecryptData(void* reserved, CCertificate* record, const char* pin, int fallback,
                                 const uint8_t* message, uint64_t length, uint8_t* output,
                                 uint64_t* outputLength);

} // extern "C"
