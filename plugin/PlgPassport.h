// The face image inside an ePassport's data group 2: the biometric
// information group template (7F61) holds, after its instance count, the
// biometric information template (7F60), whose header template is
// followed by the biometric data block (5F2E, or 7F2E of older passports).
// The image is the block from its first 0xFF byte (the start of a JPEG or
// JPEG 2000 code stream) to its end.
#pragma once

#include <cstddef>
#include <cstdint>

// True and the image (pointing into value) when the data group holds one;
// false when an element does not fit or a byte does not match.  Nothing
// outside the value's length bytes is read.
bool PlgPassportExtractImage(const uint8_t* value, size_t length, const uint8_t** image, size_t* imageLength);
