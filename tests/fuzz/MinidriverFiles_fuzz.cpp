// Fuzz target of the virtual-card token's readers of the files a minidriver
// hands over, chosen by the first byte: 0 the container map (entries inside
// the records, key exchange before signature, names of at most 40
// characters, the walk ends), 1 the cache file (only 6-byte files taken),
// 2 a certificate file (the compressed forms inflate within the capacity;
// what inflated compresses and inflates back to the same bytes), 3 a key
// to import, DER, turned into the private-key blob the minidriver takes
// (its size follows from the bit length, its header is fixed).  The
// PUBLICKEYBLOBs and data files a minidriver hands back go through the
// provider token's decoders, fuzzed by CspBlob_fuzz.
#include "pkcs11/tokens/CTokenCNG.h"
#include "tests/fuzz/FuzzTarget.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t choice = data[0] % 4;
    const std::vector<uint8_t> bytes(data + 1, data + size);
    if (choice == 0)
    {
        const size_t records = bytes.size() / CTokenCNG::kRecordSize;
        CTokenCNG::ContainerEntry entry;
        uint32_t last = 0;
        size_t found = 0;
        for (uint32_t position = 0; CTokenCNG::NextContainerEntry(bytes, &entry, &position);)
        {
            FUZZ_CHECK(entry.index < records && entry.bits > 0 && entry.name.size() <= 40);
            FUZZ_CHECK(entry.keySpec == (position % 2 == 1 ? 1u : 2u));
            FUZZ_CHECK(position > last && position <= 2 * records);
            last = position;
            FUZZ_CHECK(++found <= 2 * records);
        }
    }
    else if (choice == 1)
    {
        uint8_t file[6] = {};
        const bool taken = CTokenCNG::ReadCacheFile(bytes, file);
        FUZZ_CHECK(taken == (bytes.size() == 6));
        FUZZ_CHECK(!taken || std::memcmp(file, bytes.data(), 6) == 0);
    }
    else if (choice == 3)
    {
        std::vector<uint8_t> blob;
        uint32_t bits = 0;
        if (!CTokenCNG::BuildPrivateKeyBlob(bytes.data(), bytes.size(), blob, &bits))
        {
            FUZZ_CHECK(blob.empty());
            return 0;
        }
        FUZZ_CHECK(bits > 0 && bits % 16 == 0 && blob.size() == 20 + 7 * (bits / 16));
        FUZZ_CHECK(blob[0] == 7 && blob[1] == 2 && std::memcmp(blob.data() + 8, "RSA2", 4) == 0);
    }
    else
    {
        static CTokenCNG token;
        constexpr size_t kCapacity = 0x4000;
        std::vector<uint8_t> content = bytes;
        if (!token.DecompressData(content, kCapacity))
        {
            FUZZ_CHECK(content == bytes);
            return 0;
        }
        FUZZ_CHECK(content.size() <= kCapacity);
        if (bytes[0] == 0x01)
            FUZZ_CHECK(content.size() <= static_cast<size_t>(bytes[2] | (bytes[3] << 8)));
        std::vector<uint8_t> packed = content;
        if (token.CompressData(packed))
        {
            FUZZ_CHECK(packed.size() < content.size());
            FUZZ_CHECK(token.DecompressData(packed, kCapacity) && packed == content);
        }
    }
    return 0;
}
