// Fuzz target of the certification-request decoder: whatever the bytes,
// decoding ends with a code, and every getter, the info to sign and the
// re-encoding stay inside their buffers.
#include "der/cms/CDerPkcs10.h"
#include "tests/fuzz/FuzzTarget.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CDerPkcs10 request;
    const int32_t rc = request.Decode(data, size);
    // The codes of the certificate decoder it builds on: an OID too long
    // for its text gives kDerBufferTooSmall, an unknown algorithm
    // kDerNoAlgorithm.
    FUZZ_CHECK(rc == kDerOk || rc == kDerFailed || rc == kDerNoMemory || rc == kDerBadEncoding ||
               rc == kDerBadLength || rc == kDerBufferTooSmall || rc == kDerNoAlgorithm);
    char text[512];
    if (request.GetNameText(true, text, sizeof(text), true) == kDerOk)
        FUZZ_CHECK(std::strlen(text) < sizeof(text));
    uint8_t usage = 0;
    request.GetKeyUsage(&usage);
    request.GetKeyType();
    for (uint64_t i = 0; i < CDerCert::kExtensions; ++i)
    {
        const DerExtension* entry = nullptr;
        const uint8_t* value = nullptr;
        uint64_t length = 0;
        if (request.GetExtensionAt(i, &entry, &value, &length) == kDerOk)
            FUZZ_CHECK(entry && length <= size);
    }
    char oid[64];
    std::vector<uint8_t> signature(size + 1);
    uint64_t signatureLength = signature.size();
    if (request.GetSignature(oid, sizeof(oid), nullptr, nullptr, signature.data(), &signatureLength) ==
        kDerOk)
        FUZZ_CHECK(signatureLength <= signature.size());

    // Exactly sized heap buffers, so any overrun is caught by the sanitizer.
    uint64_t infoLength = 0;
    if (request.GetInfoEncoding(nullptr, &infoLength) == kDerBufferTooSmall)
    {
        std::vector<uint8_t> info(infoLength);
        uint64_t length = info.size();
        if (request.GetInfoEncoding(info.data(), &length) == kDerOk)
            FUZZ_CHECK(length <= info.size());
    }
    const uint64_t capacity = 2 * static_cast<uint64_t>(size) + 64;
    std::vector<uint8_t> out(capacity);
    uint64_t length = capacity;
    if (request.Encode(out.data(), &length) == kDerOk)
    {
        FUZZ_CHECK(length <= capacity);
        CDerPkcs10 again;
        again.Decode(out.data(), length);
    }
    std::vector<uint8_t> tiny(size / 3 + 1);
    length = tiny.size();
    if (request.Encode(tiny.data(), &length) == kDerOk)
        FUZZ_CHECK(length <= tiny.size());
    return 0;
}
