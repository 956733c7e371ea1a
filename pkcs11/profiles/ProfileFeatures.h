// Feature bits a profile answers through CProfile::TestFeature, and the
// bits of the object flags word every profile enumerator returns.  The
// token layer above asks the features; the handler turns the flags word
// into PKCS#11 attributes.
#pragma once

#include <cstdint>

// After a reported failure of on-card key-pair generation a usable key pair
// may still be on the card: the key-generation engine then looks for it in
// the token instead of failing.
constexpr uint64_t kCardFeatureKeepsFailedPair = 0x01;

// The object flags word.  Bits 0-7: the PIN types that show the object
// (0xFF = all); bits 8-15: the PIN type the object belongs to.
constexpr uint64_t kObjectShownByAll = 0xFF;
constexpr uint64_t kObjectOwnerShift = 8;
constexpr uint64_t kObjectPrivate = 0x10000;
constexpr uint64_t kObjectModifiable = 0x20000;
// A public key whose value is read with CProfile::ReadKey.
constexpr uint64_t kObjectKeyRead = 0x40000;
constexpr uint64_t kObjectTrusted = 0x80000;
constexpr uint64_t kObjectSensitive = 0x100000;
constexpr uint64_t kObjectExtractable = 0x200000;
constexpr uint64_t kObjectAlwaysSensitive = 0x400000;
constexpr uint64_t kObjectNeverExtractable = 0x800000;
constexpr uint64_t kObjectLocal = 0x1000000;
constexpr uint64_t kObjectAlwaysAuthenticate = 0x2000000;
// Key usage.
constexpr uint64_t kObjectEncrypt = 0x4000000;
constexpr uint64_t kObjectSign = 0x8000000;
constexpr uint64_t kObjectSignRecover = 0x10000000;
constexpr uint64_t kObjectWrap = 0x20000000;
constexpr uint64_t kObjectDerive = 0x40000000;
constexpr uint64_t kObjectNonRepudiation = 0x80000000;
