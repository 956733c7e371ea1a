// The face image inside an ePassport's data group 2 (see PlgPassport.h).
#include "plugin/PlgPassport.h"

#include "der/asn1/Der.h"

#include <cstring>

namespace
{

// One element's contents at offset of the bytes; false when it does not
// fit in them.
bool ElementAt(const uint8_t* bytes, size_t length, size_t offset, const uint8_t** contents,
               size_t* contentsLength)
{
    if (offset >= length)
        return false;
    const uint8_t* value = nullptr;
    uint64_t valueLength = 0;
    if (DerGetValue(bytes + offset, length - offset, &value, &valueLength) < 0 || !value ||
        value < bytes + offset || valueLength > static_cast<uint64_t>(bytes + length - value))
        return false;
    *contents = value;
    *contentsLength = static_cast<size_t>(valueLength);
    return true;
}

} // namespace

bool PlgPassportExtractImage(const uint8_t* value, size_t length, const uint8_t** image, size_t* imageLength)
{
    *image = nullptr;
    *imageLength = 0;
    // The outer element (75): its contents begin with 7F 61.
    const uint8_t* group = nullptr;
    size_t groupLength = 0;
    if (!value || !ElementAt(value, length, 0, &group, &groupLength) || groupLength < 2 || group[0] != 0x7F ||
        group[1] != 0x61)
        return false;
    // 7F61 read from its second tag byte: the instance count (02 01 n),
    // then 7F 60.
    const uint8_t* info = nullptr;
    size_t infoLength = 0;
    if (!ElementAt(group, groupLength, 1, &info, &infoLength) || infoLength < 5 || info[3] != 0x7F ||
        info[4] != 0x60)
        return false;
    // 7F60: the header template (A1 n ...), then 5F2E or 7F2E.
    const uint8_t* biometric = nullptr;
    size_t biometricLength = 0;
    if (!ElementAt(info, infoLength, 4, &biometric, &biometricLength) || biometricLength < 2)
        return false;
    const size_t headerLength = biometric[1];
    if (headerLength + 3 >= biometricLength ||
        (biometric[headerLength + 2] != 0x7F && biometric[headerLength + 2] != 0x5F) ||
        biometric[headerLength + 3] != 0x2E)
        return false;
    const uint8_t* block = nullptr;
    size_t blockLength = 0;
    if (!ElementAt(biometric, biometricLength, headerLength + 3, &block, &blockLength))
        return false;
    const void* start = std::memchr(block, 0xFF, blockLength);
    if (!start)
        return false;
    *image = static_cast<const uint8_t*>(start);
    *imageLength = blockLength - static_cast<size_t>(*image - block);
    return true;
}
