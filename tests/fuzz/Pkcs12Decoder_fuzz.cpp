// Fuzz target of the PKCS#12 reader: whatever the bytes, the PFX and every
// inner structure the import walks (the safes, the EncryptedData of
// encrypted safes, the bags of plain ones) decode to one of the coder's
// codes, every decoded reference lies inside the decoders' copy, the counts
// stay within the capacities, and the quick PFX test agrees with decoding.
#include "der/cms/DerPkcs12.h"
#include "tests/fuzz/FuzzTarget.h"

#include <memory>
#include <vector>

namespace
{

struct Bounds
{
    const uint8_t* begin;
    const uint8_t* end;

    void Check(const DerValue& value) const
    {
        if (value.data == nullptr)
        {
            FUZZ_CHECK(value.length == 0);
            return;
        }
        FUZZ_CHECK(value.data >= begin && value.data <= end);
        FUZZ_CHECK(value.length <= static_cast<uint64_t>(end - value.data));
    }
    void Check(const Pkcs12Algorithm& algorithm) const
    {
        Check(algorithm.oid);
        Check(algorithm.parameters);
        Check(algorithm.pbe.salt);
    }
};

bool KnownCode(int32_t rc)
{
    return rc == kDerOk || rc == kDerFailed || rc == kDerNoMemory || rc == kDerBadEncoding ||
           rc == kDerBadLength || rc == kDerBufferTooSmall || rc == kDerNotImplemented;
}

// A writable pointer to decoded bytes inside the copy.
uint8_t* Writable(std::vector<uint8_t>& copy, const DerValue& value)
{
    return copy.data() + (value.data - copy.data());
}

void DecodeSafe(std::vector<uint8_t>& copy, const Bounds& bounds, Pkcs12Pfx& pfx,
                const Pkcs12ContentInfo& safe)
{
    if (safe.content.Empty())
        return;
    if (safe.type == kPkcs12ContentEncryptedData)
    {
        Pkcs12EncryptedData data;
        FUZZ_CHECK(KnownCode(
            DerPkcs12DecodeEncryptedData(Writable(copy, safe.content), safe.content.length, &data)));
        bounds.Check(data.contentType);
        bounds.Check(data.algorithm);
        bounds.Check(data.content);
        return;
    }
    if (safe.type != kPkcs12ContentData)
        return;
    const size_t capacity = kPkcs12MaxBags - pfx.bagCount;
    size_t count = capacity;
    FUZZ_CHECK(KnownCode(DerPkcs12DecodeSafeContents(Writable(copy, safe.content), safe.content.length,
                                                     pfx.bags + pfx.bagCount, &count)));
    FUZZ_CHECK(count <= capacity);
    for (size_t i = pfx.bagCount; i < pfx.bagCount + count; ++i)
    {
        const Pkcs12SafeBag& bag = pfx.bags[i];
        FUZZ_CHECK(bag.type >= kPkcs12BagUnknown && bag.type <= kPkcs12BagSafeContents);
        bounds.Check(bag.oid);
        bounds.Check(bag.value);
        bounds.Check(bag.algorithm);
        bounds.Check(bag.encrypted);
        bounds.Check(bag.certificate);
    }
    pfx.bagCount += count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const bool isPfx = DerPkcs12IsPfx(data, size);

    // The decoders join in place: they get a copy of exactly the input's size.
    std::vector<uint8_t> copy(data, data + size);
    const Bounds bounds{copy.data(), copy.data() + copy.size()};
    auto pfx = std::make_unique<Pkcs12Pfx>();
    const int32_t rc = DerPkcs12Decode(copy.data(), copy.size(), pfx.get());
    FUZZ_CHECK(KnownCode(rc));
    FUZZ_CHECK(isPfx == (rc == kDerOk && size > 4 && data[0] == 0x30));
    bounds.Check(pfx->authSafe.oid);
    bounds.Check(pfx->authSafe.content);
    bounds.Check(pfx->mac.digestInfo.algorithm);
    bounds.Check(pfx->mac.digestInfo.digest);
    bounds.Check(pfx->mac.salt);
    if (rc != kDerOk || pfx->authSafe.type != kPkcs12ContentData || pfx->authSafe.content.Empty())
        return 0;

    pfx->safeCount = kPkcs12MaxSafes;
    FUZZ_CHECK(KnownCode(DerPkcs12DecodeSafes(Writable(copy, pfx->authSafe.content),
                                              pfx->authSafe.content.length, pfx->safes, &pfx->safeCount)));
    FUZZ_CHECK(pfx->safeCount <= kPkcs12MaxSafes);
    for (size_t i = 0; i < pfx->safeCount; ++i)
    {
        bounds.Check(pfx->safes[i].oid);
        bounds.Check(pfx->safes[i].content);
        DecodeSafe(copy, bounds, *pfx, pfx->safes[i]);
    }
    return 0;
}
