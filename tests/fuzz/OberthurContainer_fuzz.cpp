// Fuzz target of the key-container coder of Oberthur cards: the input is
// decoded as a ContainerInfo (as a card's data object value) and, when it
// decodes, encoded again into an exactly sized buffer, decoded once more
// and compared; a smaller buffer is refused without a write past its end.
#include "der/x509/DerOberthur.h"
#include "tests/fuzz/FuzzTarget.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input's size, so that a read past it is caught.
    std::vector<uint8_t> input(data, data + size);
    OberthurContainer entry{};
    if (DerOberthurDecodeContainerInfo(input.empty() ? nullptr : input.data(), input.size(), &entry) !=
        kDerOk)
        return 0;
    for (const OberthurKeySlot& key : entry.keys)
        if (key.set && key.idLength)
            FUZZ_CHECK(key.id >= input.data() && key.id + key.idLength <= input.data() + input.size());
    uint64_t length = 2 * static_cast<uint64_t>(size) + 64;
    std::vector<uint8_t> out(length);
    if (DerOberthurEncodeContainerInfo(entry, out.data(), &length) != kDerOk)
        return 0;
    FUZZ_CHECK(length <= out.size());
    std::vector<uint8_t> exact(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
    OberthurContainer again{};
    FUZZ_CHECK(DerOberthurDecodeContainerInfo(exact.data(), exact.size(), &again) == kDerOk);
    FUZZ_CHECK(again.keyIndexSet == entry.keyIndexSet && again.keyIndex == entry.keyIndex);
    FUZZ_CHECK(again.flagsSet == entry.flagsSet && again.flags == entry.flags);
    std::vector<uint8_t> small(length - 1);
    uint64_t smallLength = small.size();
    FUZZ_CHECK(DerOberthurEncodeContainerInfo(entry, small.empty() ? nullptr : small.data(), &smallLength) !=
               kDerOk);
    return 0;
}
