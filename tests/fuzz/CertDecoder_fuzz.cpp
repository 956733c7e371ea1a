// Fuzz target of the certificate decoder: whatever the bytes, decoding
// ends with a code and every getter, name text, template, signature check
// and re-encoding stays inside its buffers.
#include "der/asn1/CDerKeyPair.h"
#include "der/x509/CDerCert.h"
#include "der/x509/CertVerify.h"
#include "tests/fuzz/FuzzTarget.h"

#include <cstring>
#include <vector>

namespace
{

// Reads every field and text; outputs must report lengths within the
// capacities given.
void Query(CDerCert& cert, size_t inputSize)
{
    // One buffer serves all the text getters. Most results are ignored, since refusing a field is
    // a valid outcome and only the memory behaviour matters.
    char text[512];
    for (bool subject : {false, true})
        for (bool shortNames : {false, true})
            if (cert.GetNameText(subject, text, sizeof(text), shortNames) == kDerOk)
                FUZZ_CHECK(std::strlen(text) < sizeof(text));
    cert.GetSerialNumberText(text, sizeof(text));
    cert.GetThumbprintText(text, sizeof(text));
    cert.IsThumbprintText("00112233");
    char before[40], after[40];
    cert.GetValidity(before, sizeof(before), after, sizeof(after));
    uint8_t usage = 0;
    cert.GetKeyUsage(&usage);
    cert.HasExtendedKeyUsage("1.3.6.1.5.5.7.3.2");
    cert.HasSmartCardLogon();
    cert.GetEmail(text, sizeof(text), true);
    cert.GetEmail(text, sizeof(text), false);
    cert.GetDisplayName(true, text, sizeof(text));
    cert.GetNameAttribute(true, "2.5.4.3", text, sizeof(text));
    cert.MatchRules(true, "subject|cn=a*;o=b?c+ou=*");
    cert.FormatText("%subject.2.5.4.3% (%issuer.2.5.4.10%);%subject.2.5.4.5%", text, sizeof(text));
    // The buffer is both template and output here: the short template is copied in and expanded in
    // place, with all 512 bytes as the capacity.
    std::strcpy(text, "%SUBJECT% %ISSUER.2.5.4.3% %UPN% %USERNAME% %SERIALNUMBER% %THUMBPRINT%");
    cert.ExpandTemplates(text, sizeof(text));
    // Checked without looking at a return code, so the text must stay terminated even when the
    // expansion fails.
    FUZZ_CHECK(std::strlen(text) < sizeof(text));
    cert.IsCa(true);
    cert.GetKeyType();
    for (uint64_t i = 0; i < CDerCert::kExtensions; ++i)
    {
        const DerExtension* entry = nullptr;
        const uint8_t* value = nullptr;
        uint64_t length = 0;
        if (cert.GetExtensionAt(i, &entry, &value, &length) == kDerOk)
            FUZZ_CHECK(entry && length <= inputSize);
    }

    char oid[64];
    uint8_t parameters[64];
    uint64_t parametersLength = sizeof(parameters);
    // The extra byte keeps data() pointing at real storage when the input is empty.
    std::vector<uint8_t> signature(inputSize + 1);
    uint64_t signatureLength = signature.size();
    if (cert.GetSignature(oid, sizeof(oid), parameters, &parametersLength, signature.data(),
                          &signatureLength) == kDerOk)
        FUZZ_CHECK(signatureLength <= signature.size() && parametersLength <= sizeof(parameters));
    // The certificate stands on both sides, so no second input is needed; a failed verification is
    // an acceptable result.
    DerCertVerifySignature(cert, cert);

    // Exactly sized heap buffers, so any overrun is caught by the sanitizer.
    const uint64_t capacity = 2 * static_cast<uint64_t>(inputSize) + 64;
    std::vector<uint8_t> out(capacity);
    uint64_t length = capacity;
    // The length goes in as the capacity and comes back as the encoded size. A 100-byte input
    // gives a capacity of 264.
    if (cert.Encode(out.data(), &length) == kDerOk)
    {
        FUZZ_CHECK(length <= capacity);
        CDerCert again;
        again.Decode(out.data(), length);
    }
    // A third of the input size usually forces the too-small path: 300 bytes leave room for 100.
    // Success is still allowed if the result fits.
    std::vector<uint8_t> tiny(inputSize / 3);
    length = tiny.size();
    if (cert.Encode(tiny.data(), &length) == kDerOk)
        FUZZ_CHECK(length <= tiny.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CDerCert cert;
    const int32_t rc = cert.Decode(data, size);
    FUZZ_CHECK(rc == kDerOk || rc == kDerFailed || rc == kDerNoMemory || rc == kDerBadEncoding ||
               rc == kDerBadLength || rc == kDerBufferTooSmall || rc == kDerNoAlgorithm);
    // Runs even after a failed decode, so each getter must cope with whatever state that leaves
    // behind.
    Query(cert, size);
    // The names as Name elements on their own.
    char text[256];
    DerNameToText(data, size, text, sizeof(text), true);
    uint8_t value[128];
    uint64_t valueLength = sizeof(value);
    // The strict comparison demands that at least one of the 128 bytes stays unused on success.
    if (DerStringToText(data, size, value, &valueLength) == kDerOk)
        FUZZ_CHECK(valueLength < sizeof(value));
    return 0;
}
