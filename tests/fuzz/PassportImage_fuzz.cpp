// Fuzz target of the face-image reader of an ePassport's data group 2:
// whatever the bytes, an image found lies inside them, is not empty and
// begins with 0xFF; reading it again gives the same image.
#include "plugin/PlgPassport.h"
#include "tests/fuzz/FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* image = nullptr;
    size_t length = 0;
    if (!PlgPassportExtractImage(data, size, &image, &length))
    {
        FUZZ_CHECK(image == nullptr && length == 0);
        return 0;
    }
    FUZZ_CHECK(image >= data && length > 0 && length <= size && image + length <= data + size);
    FUZZ_CHECK(image[0] == 0xFF);
    const uint8_t* again = nullptr;
    size_t againLength = 0;
    FUZZ_CHECK(PlgPassportExtractImage(data, size, &again, &againLength) && again == image &&
               againLength == length);
    return 0;
}
