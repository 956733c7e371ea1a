// Fuzz target of the PKCS#15 coder: the input goes through every decoder of
// card files and directory objects (ODF, EF(DIR) record, TokenInfo,
// UnusedSpace, key, certificate, data and PIN objects, access rules), and
// whatever decodes is encoded again into exactly sized buffers.
#include "pkcs11/pkcs15/CDerPkcs15.h"
#include "tests/fuzz/FuzzTarget.h"

#include <memory>
#include <vector>

namespace
{

// Encodes a record into a heap block of exactly the capacity, so that a
// write past it is caught, and decodes the output once more.
template <typename Record, typename Encode, typename Decode>
void Reencode(const Record& record, size_t inputSize, Encode encode, Decode decode)
{
    const uint64_t capacity = 2 * static_cast<uint64_t>(inputSize) + 64;
    std::vector<uint8_t> out(capacity);
    uint64_t length = capacity;
    if (encode(record, out.data(), &length) != kDerOk)
        return;
    FUZZ_CHECK(length <= capacity);
    auto again = std::make_unique<Record>();
    std::vector<uint8_t> exact(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
    decode(again.get(), exact.data(), exact.size());
    // Any smaller buffer is refused without a write past its end.
    if (length > 0)
    {
        std::vector<uint8_t> small(length - 1);
        uint64_t smallLength = small.size();
        FUZZ_CHECK(encode(record, small.empty() ? nullptr : small.data(), &smallLength) != kDerOk);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto odf = std::make_unique<Pkcs15Odf>();
    if (CDerPkcs15::DecodeOdfEntry(odf.get(), data, size) == kDerOk || odf->count)
        FUZZ_CHECK(odf->count <= kPkcs15MaxOdfEntries);

    // The EF(DIR) decoder may patch its input, so it gets a copy.
    std::vector<uint8_t> copy(data, data + size);
    Pkcs15DirRecord dir;
    CDerPkcs15::DecodeDirRecord(&dir, copy.empty() ? nullptr : copy.data(), copy.size());

    auto info = std::make_unique<Pkcs15TokenInfo>();
    if (CDerPkcs15::DecodeTokenInfo(info.get(), data, size) == kDerOk)
        Reencode(*info, size, &CDerPkcs15::EncodeTokenInfo, &CDerPkcs15::DecodeTokenInfo);

    auto space = std::make_unique<Pkcs15UnusedSpace>();
    if (CDerPkcs15::DecodeUnusedSpace(space.get(), data, size) == kDerOk)
        Reencode(*space, size, &CDerPkcs15::EncodeUnusedSpace, &CDerPkcs15::DecodeUnusedSpace);

    auto privateKey = std::make_unique<Pkcs15PrivateKeyObject>();
    if (CDerPkcs15::DecodePrivateKeyObject(privateKey.get(), data, size) == kDerOk)
        Reencode(*privateKey, size, &CDerPkcs15::EncodePrivateKeyObject, &CDerPkcs15::DecodePrivateKeyObject);

    auto publicKey = std::make_unique<Pkcs15PublicKeyObject>();
    if (CDerPkcs15::DecodePublicKeyObject(publicKey.get(), data, size) == kDerOk)
        Reencode(*publicKey, size, &CDerPkcs15::EncodePublicKeyObject, &CDerPkcs15::DecodePublicKeyObject);

    auto secretKey = std::make_unique<Pkcs15SecretKeyObject>();
    CDerPkcs15::DecodeSecretKeyObject(secretKey.get(), data, size);

    auto certificate = std::make_unique<Pkcs15CertificateObject>();
    if (CDerPkcs15::DecodeCertificateObject(certificate.get(), data, size) == kDerOk)
        Reencode(*certificate, size, &CDerPkcs15::EncodeCertificateObject,
                 &CDerPkcs15::DecodeCertificateObject);

    auto dataObject = std::make_unique<Pkcs15DataObject>();
    if (CDerPkcs15::DecodeDataObject(dataObject.get(), data, size) == kDerOk)
        Reencode(*dataObject, size, &CDerPkcs15::EncodeDataObject, &CDerPkcs15::DecodeDataObject);

    auto pin = std::make_unique<Pkcs15AuthObject>();
    CDerPkcs15::DecodeAuthObject(pin.get(), data, size);

    auto rules = std::make_unique<Pkcs15AccessControlRules>();
    if (CDerPkcs15::DecodeAccessControlRules(rules.get(), data, size) == kDerOk)
        Reencode(*rules, size, &CDerPkcs15::EncodeAccessControlRule, &CDerPkcs15::DecodeAccessControlRules);
    return 0;
}
