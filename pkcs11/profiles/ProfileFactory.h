// The profile factory: which application layouts an inserted card carries,
// one profile per application index.  The handler asks for the indexes 0,
// 1, 2 in turn, with one ProfileDetection for the card, until it gets none.
//
// Three steps decide: the card type the driver set (the type table), the
// card's EF(DIR) (the candidate table, matched by AID), and for index 0
// SELECT commands with the candidates' AIDs.  Each profile family adds its
// row's maker; a row without one builds nothing, and the handler's fallback
// then runs.
//
// Nothing here is shared between cards: the EF(DIR) content read at index
// 0 lives in the caller's ProfileDetection, so readers may detect cards at
// the same time.
#pragma once

#include "foundation/util/CBuffer.h"
#include "pkcs11/profiles/CProfile.h"

#include <cstddef>
#include <cstdint>

// Builds a profile on card and cache with an EF(DIR) record (none: null, 0)
// and the row's variant; null when it cannot be set up.
typedef CProfile* (*ProfileMaker)(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength,
                                  uint32_t variant);

// A card type that decides the profile alone.
struct ProfileTypeRow
{
    uint32_t cardType;
    ProfileMaker maker;
    uint32_t variant;
};

// An application found by AID in EF(DIR) or by SELECT.
struct ProfileCandidateRow
{
    // The number that the trace gives.
    uint32_t number;
    const uint8_t* aid;
    uint8_t aidLength;
    // A second AID tried by the SELECT probing only (null: none).
    const uint8_t* secondAid;
    uint8_t secondAidLength;
    // False: the profile is built without its EF(DIR) record.
    bool takesRecord;
    ProfileMaker maker;
    uint32_t variant;
};

struct ProfileFactoryTable
{
    const ProfileTypeRow* types;
    size_t typeCount;
    // In the order in which they are tried.
    const ProfileCandidateRow* candidates;
    size_t candidateCount;
};

// The content of one card's detection run: EF(DIR) as read for index 0.
struct ProfileDetection
{
    CBuffer efDir;
};

// Variants of the PKCS#15 maker.
#define PROFILE_VARIANT_PKCS15 1u
#define PROFILE_VARIANT_7816_15 0u

// The module's tables.
const ProfileFactoryTable& ProfileDefaultTable();
// A plain CProfile (card type 34, and the handler's fallback).
CProfile* MakePlainProfile(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength,
                           uint32_t variant);

// A new profile owned by the caller for the index, or null.
CProfile* CreateProfile(CCard* card, CCache* cache, uint64_t index, ProfileDetection& run);
// The same over the given tables.
CProfile* CreateProfileFrom(const ProfileFactoryTable& table, CCard* card, CCache* cache, uint64_t index,
                            ProfileDetection& run);

// True when the card type decides; *profile is built for index 0 only (and
// may be null when its construction failed).
bool SelectProfileByCardType(const ProfileFactoryTable& table, CCard* card, CCache* cache, uint64_t index,
                             CProfile** profile);
// EF(DIR) (3F00 2F00) into the buffer, its length set; false with
// [SmartCard] IgnoreEFDIR or when the card cannot read it.
bool ReadEfDir(CCard* card, CBuffer* buffer);
// The profile for the index-th element of the content that names a
// candidate's AID, counted candidate by candidate; null when none.
CProfile* SelectProfileFromEfDir(const uint8_t* content, uint64_t length,
                                 const ProfileCandidateRow* candidates, size_t count, CCard* card,
                                 CCache* cache, uint64_t index);
// A contactless card: a PC/SC reader whose name says so, or that answers
// the GET DATA of the card's UID.
bool IsContactlessCard(CCard* card);
