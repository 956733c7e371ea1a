// Fuzz target of the reader of the token data object's value: whatever the
// bytes, the reader stays inside them and gives a pair list that ends
// within the room it was given; the list written back and read again gives
// the same pairs when none was cut.
#include "client/TokenDataObject.h"
#include "tests/fuzz/FuzzTarget.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char* list = nullptr;
    if (!HelperPkcs11DecodeDataObjectValue(data, size, &list))
    {
        FUZZ_CHECK(list == nullptr);
        return 0;
    }
    FUZZ_CHECK(list != nullptr);
    size_t count = 0;
    const size_t listSize = HelperPkcs11PairListSize(list, &count);
    FUZZ_CHECK(listSize >= 1 && listSize <= 2 * size);
    FUZZ_CHECK(count % 2 == 0);
    bool fits = true;
    for (size_t i = 0; i < count; ++i)
    {
        const char* text = HelperPkcs11PairListItem(list, i);
        FUZZ_CHECK(text != nullptr && *text && text[std::strlen(text) - 1] != ' ');
        fits = fits && std::strlen(text) <= (i % 2 ? kDataObjectValueMax : kDataObjectNameMax);
    }
    FUZZ_CHECK(HelperPkcs11PairListItem(list, count) == nullptr);

    const std::vector<uint8_t> value = HelperPkcs11EncodeDataObjectValue(list);
    FUZZ_CHECK(!value.empty() && value.size() % kDataObjectBlock == 0 && value[0] == 0);
    char* again = nullptr;
    FUZZ_CHECK(HelperPkcs11DecodeDataObjectValue(value.data(), value.size(), &again));
    if (fits)
    {
        FUZZ_CHECK(HelperPkcs11PairListSize(again, nullptr) == listSize);
        FUZZ_CHECK(std::memcmp(again, list, listSize) == 0);
    }
    std::free(again);
    std::free(list);
    return 0;
}
