#include "pkcs11/profiles/ProfileFactory.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/profiles/ProfileSettings.h"
#include "pkcs11/profiles/acs/CProfileACS.h"
#include "pkcs11/profiles/buypass/CProfileBuypass.h"
#include "pkcs11/profiles/dotnet/CProfileDotNet.h"
#include "pkcs11/profiles/esteid/CProfileEstEID.h"
#include "pkcs11/profiles/gemsafe/CProfileGemSafe.h"
#include "pkcs11/profiles/mifare/CProfileMifare.h"
#include "pkcs11/profiles/passport/CProfilePassport.h"
#include "pkcs11/profiles/piv/CProfilePIV.h"
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"
#include "pkcs11/profiles/primemd/CProfilePrimeMD.h"
#include "pkcs11/profiles/seis/CProfileSeis.h"
#include "pkcs11/profiles/taglio/CProfileTaglio.h"
#include "pkcs11/readers/CReader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

// Room of the EF(DIR) content.
constexpr uint64_t kEfDirRoom = 0x4000;

const uint8_t kAidPkcs15[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
const uint8_t kAid7816_15[] = {0xE8, 0x28, 0xBD, 0x08, 0x0F};
const uint8_t kAidGemSafe[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0A, 0x00, 0x00, 0x01, 0x63, 0x42, 0x00};
const uint8_t kAidGemSafe2[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0F, 0x00, 0x00, 0x01, 0x63, 0x00, 0x01, 0x04};
const uint8_t kAidBuypass[] = {0xA0, 0x00, 0x00, 0x00, 0x88, 0x10, 0x22, 0x01};
const uint8_t kAidSeis[] = {0xA0, 0x00, 0x00, 0x00, 0x37, 0x45, 0x49, 0x44, 0x2D, 0x30, 0x31};
const uint8_t kAidPassport[] = {0xA0, 0x00, 0x00, 0x02, 0x47, 0x10, 0x01};

// Each family fills in its maker when it is built.
const ProfileTypeRow kTypeRows[] = {
    {CARD_TYPE_UNSUPPORTED, &MakePlainProfile, 0},
    {CARD_TYPE_DOTNET, &MakeProfileDotNet, 0},
    {CARD_TYPE_ACTIVID, nullptr, 0},
    {CARD_TYPE_PIV, &MakeProfilePIV, 0},
    {CARD_TYPE_YUBIKEY, &MakeProfilePIV, 0},
    {CARD_TYPE_FEITIAN, &MakeProfilePIV, 0},
    {CARD_TYPE_TAGLIO, &MakeProfileTaglio, 0},
    {CARD_TYPE_ACS, &MakeProfileACS, 0},
    {CARD_TYPE_ESTEID, &MakeProfileEstEID, 0},
    {CARD_TYPE_IDPRIME_MD, &MakeProfilePrimeMD, 0},
    {CARD_TYPE_MIFARE, &MakeProfileMifare, 0},
    // No driver matched: counts only in a contactless reader (MIFARE).
    {CARD_TYPE_PLAIN, &MakeProfileMifare, 0},
};

const ProfileCandidateRow kCandidateRows[] = {
    {1, kAidPkcs15, sizeof kAidPkcs15, nullptr, 0, true, &MakeProfilePKCS15, PROFILE_VARIANT_PKCS15},
    {2, kAid7816_15, sizeof kAid7816_15, nullptr, 0, true, &MakeProfilePKCS15, PROFILE_VARIANT_7816_15},
    {5, kAidGemSafe, sizeof kAidGemSafe, kAidGemSafe2, sizeof kAidGemSafe2, false, &MakeProfileGemSafe, 0},
    {6, kAidBuypass, sizeof kAidBuypass, nullptr, 0, true, &MakeProfileBuypass, 0},
    {3, kAidSeis, sizeof kAidSeis, nullptr, 0, true, &MakeProfileSeis, 0},
    {4, kAidPassport, sizeof kAidPassport, nullptr, 0, true, &MakeProfilePassport, 0},
};

const ProfileFactoryTable kTable = {kTypeRows, sizeof kTypeRows / sizeof kTypeRows[0], kCandidateRows,
                                    sizeof kCandidateRows / sizeof kCandidateRows[0]};

CProfile* Build(const ProfileCandidateRow& row, CCard* card, CCache* cache, const uint8_t* record,
                uint64_t length)
{
    if (row.maker == nullptr)
        return nullptr;
    if (!row.takesRecord)
        return row.maker(card, cache, nullptr, 0, row.variant);
    return row.maker(card, cache, record, length, row.variant);
}

// The size of the BER-TLV element at the start of data (tag, length and
// value); 0 when it cannot be decoded or runs past the end.
uint64_t ElementSize(const uint8_t* data, uint64_t available)
{
    uint64_t at = 1;
    if (available < 2)
        return 0;
    if ((data[0] & 0x1F) == 0x1F)
    {
        while (at < available && (data[at] & 0x80) != 0)
            ++at;
        ++at;
    }
    if (at >= available)
        return 0;
    uint64_t length = data[at++];
    if (length & 0x80)
    {
        const uint64_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 3 || at + bytes > available)
            return 0;
        length = 0;
        for (uint64_t i = 0; i < bytes; ++i)
            length = length << 8 | data[at++];
    }
    if (length > available - at)
        return 0;
    return at + length;
}

bool Contains(const uint8_t* data, uint64_t length, const uint8_t* aid, uint64_t aidLength)
{
    return aidLength <= length && std::search(data, data + length, aid, aid + aidLength) != data + length;
}

} // namespace

const ProfileFactoryTable& ProfileDefaultTable()
{
    return kTable;
}

CProfile* MakePlainProfile(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength, uint32_t)
{
    return new (std::nothrow) CProfile(card, cache, record, recordLength);
}

bool IsContactlessCard(CCard* card)
{
    CReader* reader = card->reader;
    if (reader == nullptr || reader->Kind() != READER_KIND_PCSC)
        return false;
    char name[257] = {};
    if (reader->GetName(name, 256, false) == CKR_OK)
    {
        for (const char* mark : {"Contactless", "-CL", " CL", "CL "})
            if (std::strstr(name, mark) != nullptr)
                return true;
    }
    uint8_t uid[256];
    uint64_t length = sizeof uid;
    uint16_t statusWord = 0;
    const CK_RV rv = card->SendCommand(0xFF, 0xCA, 0x00, 0x00, nullptr, 0, uid, &length, &statusWord, 500);
    return rv == CKR_OK && statusWord == 0x9000;
}

bool SelectProfileByCardType(const ProfileFactoryTable& table, CCard* card, CCache* cache, uint64_t index,
                             CProfile** profile)
{
    *profile = nullptr;
    const ProfileTypeRow* end = table.types + table.typeCount;
    const ProfileTypeRow* row = std::find_if(
        table.types, end, [card](const ProfileTypeRow& r) { return r.cardType == card->typeCode; });
    if (row == end)
        return false;
    if (card->typeCode == CARD_TYPE_PLAIN && !IsContactlessCard(card))
        return false;
    if (index == 0 && row->maker != nullptr)
        *profile = row->maker(card, cache, nullptr, 0, row->variant);
    return true;
}

bool ReadEfDir(CCard* card, CBuffer* buffer)
{
    if (ProfileGlobalSettings().ignoreEfDir.load())
        return false;
    if (buffer->Reserve(kEfDirRoom) != CKR_OK)
        return false;
    static const uint8_t kEfDir[] = {0x3F, 0x00, 0x2F, 0x00};
    CardPath path;
    path.SetPath(kEfDir, sizeof kEfDir);
    CardSpan output{buffer->capacity, buffer->data};
    PinRecord noPin;
    if (card->ReadFile(&path, &output, &noPin, 0xFF) != CKR_OK)
        return false;
    return buffer->Resize(std::min<uint64_t>(output.length, buffer->capacity)) == CKR_OK;
}

CProfile* SelectProfileFromEfDir(const uint8_t* content, uint64_t length,
                                 const ProfileCandidateRow* candidates, size_t count, CCard* card,
                                 CCache* cache, uint64_t index)
{
    for (size_t c = 0; c < count; ++c)
    {
        const ProfileCandidateRow& candidate = candidates[c];
        if (candidate.aidLength >= length)
            continue;
        uint64_t at = 0;
        while (at < length)
        {
            const uint64_t size = ElementSize(content + at, length - at);
            if (size == 0)
                break;
            const uint8_t* element = content + at;
            at += size;
            if (!Contains(element, size, candidate.aid, candidate.aidLength))
                continue;
            if (index > 0)
            {
                --index;
                continue;
            }
            TraceWrite("Profile - EF(DIR) element %u bytes (%u)", size, candidate.number);
            CBuffer record;
            if (record.Assign(element, size) != CKR_OK)
                return nullptr;
            for (size_t next = c; next < count; ++next)
                if (CProfile* profile = Build(candidates[next], card, cache, record.data, record.length))
                    return profile;
            return nullptr;
        }
    }
    return nullptr;
}

CProfile* CreateProfileFrom(const ProfileFactoryTable& table, CCard* card, CCache* cache, uint64_t index,
                            ProfileDetection& run)
{
    CProfile* profile = nullptr;
    const bool typed = SelectProfileByCardType(table, card, cache, index, &profile);
    if (!typed && index < ProfileGlobalSettings().maxProfiles.load())
    {
        if (index == 0 && !ReadEfDir(card, &run.efDir))
            run.efDir.Free();
        if (run.efDir.length != 0)
            profile = SelectProfileFromEfDir(run.efDir.data, run.efDir.length, table.candidates,
                                             table.candidateCount, card, cache, index);
        for (size_t c = 0; profile == nullptr && index == 0 && c < table.candidateCount; ++c)
        {
            const ProfileCandidateRow& candidate = table.candidates[c];
            bool selected = card->SelectAID(candidate.aid, candidate.aidLength, nullptr) == CKR_OK;
            if (!selected && candidate.secondAid != nullptr)
                selected = card->SelectAID(candidate.secondAid, candidate.secondAidLength, nullptr) == CKR_OK;
            if (selected)
                profile = Build(candidate, card, cache, nullptr, 0);
        }
    }
    if (profile != nullptr)
    {
        profile->SetProfileIndex(index);
        TraceWrite("Profile - Found %u (%u)", profile->GetProfileId(), index);
    }
    return profile;
}

CProfile* CreateProfile(CCard* card, CCache* cache, uint64_t index, ProfileDetection& run)
{
    return CreateProfileFrom(ProfileDefaultTable(), card, cache, index, run);
}
