// Fuzz target of the provider token's readers of outside bytes, chosen by
// the first byte: 0 the CryptoAPI stand-in's container file (what it reads
// it writes back to the same bytes, or to nothing for a file without
// records), 1 the PUBLICKEYBLOB decoder (a modulus of the blob's bit length
// taken from inside the blob, an exponent of at most four bytes without a
// leading zero), 2 the encoded data object (parts inside the input).
#include "pkcs11/tokens/CTokenCSP.h"
#include "platform/CryptoApi.h"
#include "tests/fuzz/FuzzTarget.h"

#include <vector>

namespace
{

bool Inside(const uint8_t* part, size_t length, const uint8_t* data, size_t size)
{
    return !part ? length == 0
                 : part >= data && length <= size && part - data <= static_cast<ptrdiff_t>(size - length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t choice = data[0] % 3;
    ++data;
    --size;
    if (choice == 0)
    {
        CryptContainerContent content;
        if (!CryptReadContainerFile(data, size, content))
            return 0;
        const std::vector<uint8_t> written = CryptWriteContainerFile(content);
        CryptContainerContent again;
        FUZZ_CHECK(CryptReadContainerFile(written.data(), written.size(), again));
        for (int i = 0; i < 2; ++i)
            FUZZ_CHECK(again.sealedKey[i] == content.sealedKey[i] &&
                       again.certificate[i] == content.certificate[i]);
        FUZZ_CHECK(written.size() <= size);
    }
    else if (choice == 1)
    {
        std::vector<uint8_t> modulus, exponent;
        uint32_t bits = 0;
        if (!DecodePublicKeyBlob(data, size, modulus, exponent, &bits))
            return 0;
        FUZZ_CHECK(bits % 8 == 0 && modulus.size() == bits / 8 && 20 + modulus.size() <= size);
        FUZZ_CHECK(!exponent.empty() && exponent.size() <= 4 && exponent[0] != 0);
    }
    else
    {
        CTokenCSP::DataParts parts;
        if (!CTokenCSP::DecodeDataObject(data, size, parts))
            return 0;
        FUZZ_CHECK(Inside(parts.value, parts.valueLength, data, size) && parts.value);
        FUZZ_CHECK(Inside(parts.application, parts.applicationLength, data, size));
        FUZZ_CHECK(Inside(parts.label, parts.labelLength, data, size));
        FUZZ_CHECK(Inside(parts.objectId, parts.objectIdLength, data, size));
    }
    return 0;
}
