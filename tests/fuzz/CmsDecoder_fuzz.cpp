// Fuzz target of the CMS message decoder: whatever the bytes, decoding
// ends with one of the coder's codes, every owned copy is bounded by the
// input, and the decoded message can be
// walked (attributes, certificates, recipients) and encoded again.
#include "der/cms/CDerPkcs7.h"
#include "der/x509/CDerCert.h"
#include "tests/fuzz/FuzzTarget.h"

#include <vector>

namespace
{

void Query(CDerPkcs7& message, size_t inputSize)
{
    const uint8_t* encoding = nullptr;
    uint64_t encodingLength = 0;
    message.GetEncoding(&encoding, &encodingLength);
    FUZZ_CHECK(encodingLength <= inputSize);
    FUZZ_CHECK(message.Data().length <= inputSize);
    FUZZ_CHECK(message.Signature().length <= inputSize);
    FUZZ_CHECK(message.EncryptedContent().length <= inputSize);
    FUZZ_CHECK(message.CertificateCount() <= inputSize / 500 + 1);
    FUZZ_CHECK(message.RecipientCount() <= CDerPkcs7::kMaxRecipients);
    const uint8_t digest[32] = {};
    message.VerifyAttribute(kOidPkcs9MessageDigest, digest, sizeof(digest));
    message.VerifyAttribute(kOidPkcs9ContentType, digest, 11);
    for (uint64_t i = 0; i < message.CertificateCount(); ++i)
    {
        CDerCert* certificate = message.Certificate(i);
        FUZZ_CHECK(certificate != nullptr);
        char text[256];
        certificate->GetNameText(true, text, sizeof(text), true);
    }
    for (uint64_t i = 0; i < message.RecipientCount(); ++i)
    {
        const DerRecipientInfo* record = message.Recipient(i);
        FUZZ_CHECK(record && (record->kind == 1 || record->kind == 2));
        FUZZ_CHECK(record->keyCount <= kDerMaxRecipientKeys);
        FUZZ_CHECK(record->encryptedKey.length <= inputSize && record->originator.length <= inputSize);
    }
    // Re-encoding uses whatever was decoded; it must stay in its buffer.
    const uint64_t capacity = 2 * static_cast<uint64_t>(inputSize) + 256;
    std::vector<uint8_t> out(capacity);
    uint64_t length = capacity;
    if (message.Encode(out.data(), &length) == kDerOk)
        FUZZ_CHECK(length <= capacity);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CDerPkcs7 message;
    const int32_t rc = message.Decode(data, size);
    FUZZ_CHECK(rc == kDerOk || rc == kDerFailed || rc == kDerNoMemory || rc == kDerBadEncoding ||
               rc == kDerBadLength || rc == kDerBufferTooSmall || rc == kDerNoAlgorithm);
    Query(message, size);
    return 0;
}
