// The profile of cards whose PKCS#15 application is announced as an
// ISO/IEC 7816-15 application (AID E8 28 BD 08 0F): the PKCS#15 profile with
// profile id 2, access control rules for new keys on IAS ECC cards, and
// directory files written to their whole size.
//
// Trace lines begin "PKCS15 - ".
#pragma once

#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"

#include <cstdint>
#include <vector>

class CProfile7816_15 : public CProfilePKCS15
{
public:
    CProfile7816_15(CCard* card, CCache* cache, const uint8_t* efDir = nullptr, uint64_t efDirLength = 0);

    // The directory file is selected and the content padded with the erase
    // byte up to the file's size: as the select answer gives it (FCP 80 or
    // 81), else as long as a whole read of it.
    CK_RV PrepareDirectoryContent(const CardPath& file, std::vector<uint8_t>* content) override;
    // On IAS ECC cards: a private key (rule set 3) gets update, delete,
    // decipher and internal authenticate under its authId; a public key
    // (rule set 2) update and delete under its authId and encipher, external
    // authenticate and read always.  Other cards: none.
    bool EncodeAccessRules(uint32_t ruleSet, const DerValue& authId, uint8_t* out, uint64_t* length) override;

    // The size of the file the last select answer describes (FCP tag 80,
    // else the last 81); 0 when it names none.
    static uint64_t FileSizeOfSelectAnswer(const uint8_t* answer, uint64_t length);
};
