// The SEIS electronic-identity layout: a fixed directory with two RSA keys
// (3F00 5E15 5E03 and 5E01), their certificates (5E04 "Digital Signature"
// and 5E05 "Non Repudiation"), a card number file (3F00 1000) and one PIN.
// Nothing is discovered on the card; the keys sign and decipher through the
// base's crypto forwarding with their own paths, which are all absolute
// (the profile has no application path and no AID of its own).
//
// Trace lines begin "ProfileSEIS - ".
#pragma once

#include "pkcs11/profiles/CProfile.h"

#include <cstdint>
#include <string>

// The card number of a number file's bytes (tag 5A, a length, an optional
// BCD digit count, then BCD digits); false when the tag is not 5A.  The
// bytes past length count as zeros (the file is read into a zero-filled
// buffer of 32 bytes).
bool SeisDecodeNumber(const uint8_t* data, uint64_t length, std::string* number);

class CProfileSeis : public CProfile
{
public:
    // Version 1.0, profile id 3, with the EF(DIR) record when found so.
    CProfileSeis(CCard* card, CCache* cache, const uint8_t* record = nullptr, uint64_t recordLength = 0);

    CK_RV Initialize() override;
    // Before initialisation the number file is read and decoded into the
    // cache id (and its content kept in the cache); a number longer than
    // the field keeps its last digits.
    CK_RV GetSerialNumberPadded(char* field, uint64_t width) override;
    CK_RV GetPinInfo(uint8_t pinType, PinInfo* info) override;
    CK_RV LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                          uint64_t* flags, uint64_t* counter, PinRecord* pin) override;
    CK_RV LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                           uint64_t* flags, uint64_t* counter) override;
    CK_RV LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label, ProfileBytes* application,
                          ProfileBytes* objectId, uint64_t* flags, uint64_t* counter,
                          PinRecord* pin) override;
};

// The factory's maker.
CProfile* MakeProfileSeis(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength,
                          uint32_t variant);
