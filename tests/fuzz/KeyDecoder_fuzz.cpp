// Fuzz target of the key coder: every decoder of outside key data (key
// infos from certificates and card files, PKCS#1 and SEC1 keys, raw EC
// values), then the queries and encoders on whatever was decoded.
#include "der/asn1/CDerKeyPair.h"
#include "tests/fuzz/FuzzTarget.h"

#include <vector>

namespace
{

// Queries and re-encodes a decoded key; encoders must stay inside their
// buffers and report lengths within the capacity.
void Exercise(CDerKeyPair& key, size_t inputSize)
{
    uint64_t value = 0;
    key.GetKeyType(&value);
    key.GetKeyBits(&value);
    uint8_t id[20];
    key.GetKeyId(id, sizeof(id));
    key.IsUnset();
    key.IsSameKey(key);

    // Exactly sized heap buffers, so any overrun is caught by the sanitizer.
    const uint64_t capacity = 2 * static_cast<uint64_t>(inputSize) + 64;
    std::vector<uint8_t> out(capacity);
    uint64_t length = capacity;
    if (key.Encode(out.data(), &length) == kDerOk)
    {
        FUZZ_CHECK(length <= capacity);
        CDerKeyPair again;
        again.Decode(out.data(), length);
    }
    length = capacity;
    if (key.EncodePrivateKeyInfo(out.data(), &length) == kDerOk)
        FUZZ_CHECK(length <= capacity);
    length = capacity;
    if (key.GetEcKeyValue(out.data(), &length) == kDerOk)
        FUZZ_CHECK(length <= capacity);
    for (int small = 0; small < 4; ++small)
    {
        std::vector<uint8_t> tiny(static_cast<size_t>(small) * 7);
        length = tiny.size();
        if (key.Encode(tiny.data(), &length) == kDerOk)
            FUZZ_CHECK(length <= tiny.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using Decoder = int32_t (CDerKeyPair::*)(const uint8_t*, uint64_t);
    const Decoder decoders[] = {&CDerKeyPair::Decode,
                                &CDerKeyPair::DecodeAnyPublicKey,
                                &CDerKeyPair::DecodeRsaPublicKey,
                                &CDerKeyPair::DecodeRsaPrivateKey,
                                &CDerKeyPair::DecodeSec1PrivateKey,
                                &CDerKeyPair::SetEcPointValue};
    for (const Decoder decode : decoders)
    {
        CDerKeyPair key;
        if ((key.*decode)(data, size) == kDerOk)
            Exercise(key, size);
    }
    for (const char* curve : {"1.2.840.10045.3.1.7", "1.3.132.0.35"})
    {
        CDerKeyPair key;
        if (key.SetEcPublicKeyValue(curve, data, size) == kDerOk)
            Exercise(key, size);
    }
    return 0;
}
