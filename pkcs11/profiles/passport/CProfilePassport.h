// The ePassport layout: four files of the LDS application (EF.COM, EF.SOD,
// DG1, DG2) as read-only, private data objects, shown under the security
// officer's PIN whose value is the machine-readable-zone information.  The
// driver (CCardPassport) turns that login into Basic Access Control and
// reads the files under secure messaging.
//
// Every passport has the same serial number, so the card cache could not
// tell two passports apart: the files are never cached and always read
// from the chip.  DG1 (the MRZ, from which the access keys derive) and DG2
// (the face) are never written as trace data files; EF.COM and EF.SOD are.
//
// Trace lines begin "ProfilePassport - ".
#pragma once

#include "pkcs11/cards/passport/CCardPassport.h"
#include "pkcs11/profiles/CProfile.h"

#include <cstdint>

class CProfilePassport : public CProfile
{
public:
    CProfilePassport(CCardPassport* card, CCache* cache);

    CK_RV Initialize() override;
    CK_RV GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix) override;
    CK_RV GetSerialNumberPadded(char* field, uint64_t width) override;
    CK_RV GetPinInfo(uint8_t pinType, PinInfo* info) override;
    // Counters 0 to 3 the four files; counter 4 (and later) 48, the end.
    CK_RV LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label, ProfileBytes* application,
                          ProfileBytes* objectId, uint64_t* flags, uint64_t* counter,
                          PinRecord* pin) override;
    // The PIN verified when needed, then the file read from the chip (never
    // from or into the cache); EF.COM and EF.SOD to the trace data files.
    CK_RV ReadObjectData(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t mode) override;
};

// The factory's maker: a profile for a passport driver, null otherwise.
CProfile* MakeProfilePassport(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength,
                              uint32_t variant);
