// CMS encryption and decryption with certificates, and DecryptData.
#include "client/CertificateEncryption.h"

#include "client/CClientForCall.h"
#include "client/Pkcs7Enveloped.h"
#include "der/asn1/Der.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

#include <cstring>
#include <memory>

namespace
{

// The errors of the PIN and the token that no other provider could mend.
bool IsPinOrTokenError(CK_RV rv)
{
    // CertificateDecrypt returns these codes before it looks at the fallback flag, so a code added
    // here also ends the call early.
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE ||
           rv == CKR_PIN_LOCKED || rv == CKR_TOKEN_NOT_PRESENT;
}

// The content, wiped before it is released.
struct WipedContent
{
    // Null until CertificateDecrypt delivers a buffer, so the destructor has nothing to wipe after
    // a failed call.
    uint8_t* bytes = nullptr;
    uint64_t length = 0;
    // Runs on each way out of DecryptDataChecked, an exception included. The release is delete[]
    // because CertificateDecrypt hands over a new[] buffer.
    ~WipedContent()
    {
        if (bytes)
            SecureWipe(bytes, length);
        delete[] bytes;
    }
};

// Decrypts into a buffer of its own and copies at the end, so output and *outputLength stay
// untouched on every failure.
CK_RV DecryptDataChecked(CCertificate* record, const char* pin, bool fallback, const uint8_t* message,
                         uint64_t length, uint8_t* output, uint64_t* outputLength)
{
    // A null output passes only with a room of 0. This is no size query: the next check then lets
    // only an empty message through, which CertificateDecrypt refuses.
    if (!message || !outputLength || (!output && *outputLength))
        return CKR_ARGUMENTS_BAD;
    CClientForCall client;
    // The room is measured against the whole message before any decryption. With a message of 1000
    // bytes and a room of 950 the call fails, even if the content would have only 900.
    if (*outputLength < length)
        return CKR_BUFFER_TOO_SMALL;
    WipedContent content;
    const CK_RV rv =
        CertificateDecrypt(nullptr, record, pin, fallback, message, length, &content.bytes, &content.length);
    if (rv != CKR_OK)
        return rv;
    // Guards the copy by the real content length, without relying on content being shorter than
    // its message.
    if (content.length > *outputLength)
        return CKR_BUFFER_TOO_SMALL;
    if (content.length)
        std::memcpy(output, content.bytes, content.length);
    *outputLength = content.length;
    return CKR_OK;
}

} // namespace

CK_RV CertificateEncrypt(const char* cipherOid, const uint8_t* data, uint64_t length,
                         CCertificate** recipients, uint64_t count, const char* keyEncryptionOid,
                         bool appendCertificates, uint8_t** message, uint64_t* messageLength)
{
    const CK_RV rv = Pkcs7Encrypt(cipherOid, keyEncryptionOid, appendCertificates, recipients, count, data,
                                  length, message, messageLength);
    if (rv == CKR_OK)
        return CKR_OK;
    TraceWrite("Certificate - Failed to internally encrypt message (%d)", static_cast<int>(rv));
    // No CryptoAPI provider encrypts yet: the built-in result stands.
    TraceWrite("Certificate - Failed to encrypt message (%d)", static_cast<int>(rv));
    return rv;
}

CK_RV CertificateDecrypt(void* context, CCertificate* record, const char* pin, bool fallback,
                         const uint8_t* message, uint64_t length, uint8_t** content, uint64_t* contentLength)
{
    // Cleared before the first check, so a refused message leaves null and 0 and the caller can
    // release the pointer without a test.
    if (content)
        *content = nullptr;
    if (contentLength)
        *contentLength = 0;
    uint64_t header = 0;
    // The -1 sends a null or one-byte message into the same refusal as an unreadable or empty
    // element. With a header of 4 bytes and 256 bytes of contents, length must be at least 260;
    // bytes after the element are tolerated.
    const int32_t contents = message && length >= 2 ? DerGetLength(message, length, &header) : -1;
    if (contents <= 0 || header + static_cast<uint64_t>(contents) > length)
        return CKR_FUNCTION_FAILED;
    const CK_RV rv = Pkcs7Decrypt(reinterpret_cast<UiWindow>(context), record, pin, message, length, content,
                                  contentLength);
    if (rv == CKR_OK)
        return CKR_OK;
    TraceWrite("Certificate - Failed to internally decrypt message (%d)", static_cast<int>(rv));
    if (IsPinOrTokenError(rv))
        return rv;
    if (fallback || Pkcs7CountTokenCertificates(message, length) > 0)
    {
        // The CryptoAPI decryption would run here; no provider decrypts
        // yet, so it fails and the first error is kept.
        TraceWrite("Certificate - Failed to decrypt message (%d)", static_cast<int>(rv));
    }
    return rv;
}

extern "C" CK_RV DecryptData(void*, CCertificate* record, const char* pin, int fallback,
                             const uint8_t* message, uint64_t length, uint8_t* output, uint64_t* outputLength)
{
    // Callers reach this through a C interface, so an exception must end here as a return code.
    // Masking fallback makes 0x100 count as false and 0x101 as true.
    try
    {
        TraceWrite("Certificate - DecryptData ...");
        const CK_RV rv =
            DecryptDataChecked(record, pin, (fallback & 0xFF) != 0, message, length, output, outputLength);
        TraceWrite("Certificate - DecryptData ... (%d)", static_cast<int>(rv));
        return rv;
    }
    catch (...)
    {
        TraceWrite("Certificate - Exception");
        return CKR_GENERAL_ERROR;
    }
}
