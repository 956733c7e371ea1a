/*
 * Builds lists of certificates from tokens and certificate stores, extends a list by its issuers,
 * and searches both sources for a single certificate. A list is an array of owned records filled
 * from the front, and its first null ends it. CertificateListAdd appends to it by making a new
 * record from an encoding, so records and buffers delivered by a search are released separately.
 * Store functions come from the CertificateStores() table, and each is tested for null before use.
 * The two searches that return a record ask the tokens first and turn to a store only when no
 * token gave one.
 */
#include "client/CertificateLists.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateEntries.h"
#include "client/CertificateIds.h"
#include "client/CertificateStores.h"
#include "client/ClientSettingRows.h"
#include "client/SlotHelpers.h"
#include "client/TokenSlots.h"
#include "der/x509/CCertificate.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Certificates larger than this are not returned from a store search.
constexpr uint64_t kLargestStoreCertificate = 16383;
// Room of a chain made for its base64 text.
constexpr size_t kChainRoom = 128;
// Longest store name taken from [CSP] StoreList.
constexpr size_t kStoreNameLength = 31;

bool SameEncoding(CCertificate* record, const uint8_t* der, uint64_t length)
{
    // The lengths are compared before the bytes, so memcmp does not read past the shorter
    // encoding. A record whose encoding cannot be had counts as different.
    const uint8_t* own = nullptr;
    uint64_t ownLength = 0;
    return record->GetEncoding(&own, &ownLength) && ownLength == length && std::memcmp(own, der, length) == 0;
}

uint8_t KeyUsageOf(CCertificate* record, bool* present)
{
    // The flag tells a certificate without key usage from one whose usage byte is 0, since the
    // returned value is 0 for both.
    uint8_t usage = 0;
    *present = record->cert.GetKeyUsage(&usage) == kDerOk;
    return *present ? usage : 0;
}

// Adds the records a store search made and frees them.
bool AddStoreRecords(CCertificate** list, size_t capacity, CCertificate** found, size_t count, bool mark)
{
    bool added = false;
    for (size_t i = 0; i < count; ++i)
    {
        const uint8_t* der = nullptr;
        uint64_t length = 0;
        // CertificateListAdd makes its own record, so the found one is freed whether or not it was
        // added. Clearing the pointer lets CertificateListCollect use the same array for the next
        // store.
        if (found[i] && found[i]->GetEncoding(&der, &length))
            added |= CertificateListAdd(list, capacity, 0, der, length, nullptr, 0, mark);
        CertificateFree(found[i]);
        found[i] = nullptr;
    }
    return added;
}

// The store names of [CSP] StoreList after "MY".
std::vector<std::string> StoreNames()
{
    std::vector<std::string> names{"MY"};
    CConfig config;
    const CSettingsReader settings(config.OpenLocalGlobal(0) == CKR_OK ? &config : nullptr);
    const std::string list = settings.Text(client_settings::kStoreList);
    size_t at = 0;
    // The text "A;;B" gives MY, A and B: the empty piece is passed over. A name that is too long
    // is left out whole, not cut. After the last piece the position is size + 1, which ends the
    // loop, also for an empty setting.
    while (at <= list.size())
    {
        size_t end = list.find(';', at);
        if (end == std::string::npos)
            end = list.size();
        const std::string name = list.substr(at, end - at);
        if (!name.empty() && name.size() <= kStoreNameLength)
            names.push_back(name);
        at = end + 1;
    }
    return names;
}

// A record of a token certificate with its slot and CKA_ID.
CCertificate* TokenRecord(const uint8_t* der, uint64_t length, CK_SLOT_ID slot, const uint8_t* id,
                          uint64_t idLength)
{
    CCertificate* record = CertificateCreate(der, length);
    if (!record)
        return nullptr;
    record->slotId = slot;
    record->slotGroup = HelperSlotGroupBase(slot);
    // An identifier that is too long is left out, not cut, and the record is still returned. The
    // caller owns the record.
    if (id && idLength <= kCertificateKeyIdSize)
        record->SetKeyId(id, idLength);
    return record;
}

// A store's certificate of acceptable size, as the search's answer.
CCertificate* SizedStoreRecord(CCertificate* found)
{
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    // This function takes over the found record: an unsuitable one is freed here, so the caller is
    // left with a usable record or with null and nothing to release.
    if (found && (!found->GetEncoding(&der, &length) || length > kLargestStoreCertificate))
    {
        CertificateFree(found);
        return nullptr;
    }
    return found;
}

// The certificate objects of one slot, walked until match says stop.
template <typename Match> bool WalkCertificates(CK_SLOT_ID slot, Match match)
{
    CHelperSession session(slot);
    if (!session.IsOpen())
        return false;
    std::unique_ptr<uint8_t[]> value(new (std::nothrow) uint8_t[kHelperCertificateValueSize]);
    if (!value)
        return false;
    uint8_t id[kHelperCertificateIdSize];
    uint64_t counter = 0;
    for (;;)
    {
        // Both lengths are set again in each round because the call gets their addresses and may
        // change them. The counter is declared outside the loop because it carries the position
        // from one certificate to the next.
        CK_ULONG length = kHelperCertificateValueSize;
        CK_ULONG idLength = sizeof id;
        // The walk ends here both when the certificates run out and when a call fails; callers see
        // the same false for either.
        if (!HelperPkcs11NextCertificate(session.Handle(), value.get(), &length, nullptr, 0, id, &idLength,
                                         nullptr, nullptr, &counter))
            return false;
        // The next round overwrites these buffers and the return frees the value, so match may use
        // the pointers only during its call.
        if (match(value.get(), static_cast<uint64_t>(length), id, static_cast<uint64_t>(idLength)))
            return true;
    }
}

} // namespace

bool CertificateIsDuplicate(CCertificate* record, CCertificate* other)
{
    // A record already marked as the older one takes no further part, so once superseded it cannot
    // cause another mark.
    if (!record || !other || record->olderDuplicate || other->olderDuplicate ||
        record->slotGroup != other->slotGroup)
        return false;
    bool recordHas = false;
    bool otherHas = false;
    // The left side of || is complete before the right side runs, so both flags are set when they
    // are compared. Comparing them keeps a missing key usage from equalling a present usage of 0.
    if (KeyUsageOf(record, &recordHas) != KeyUsageOf(other, &otherHas) || recordHas != otherHas)
        return false;
    if (!record->cert.IsSameName(true, other->cert) || !record->cert.IsSameName(false, other->cert))
        return false;
    TraceWrite("Certificate - Duplicate");
    return true;
}

// The result says only whether a new entry was appended. False may therefore also follow a change
// to the list, when an existing store entry takes over the given slot.
bool CertificateListAdd(CCertificate** list, size_t capacity, CK_SLOT_ID slot, const uint8_t* der,
                        uint64_t length, const uint8_t* keyId, uint64_t keyIdLength, bool markDuplicates)
{
    if (!list || capacity == 0 || !der || length == 0)
        return false;
    size_t used = 0;
    while (used < capacity && list[used])
        ++used;
    // A full list is refused before a record is created, so there is nothing to free on this path.
    if (used == capacity)
        return false;
    CCertificate* record = CertificateCreate(der, length);
    if (!record)
        return false;
    record->slotId = slot;
    record->slotGroup = HelperSlotGroupBase(slot);
    for (size_t i = 0; i < used; ++i)
    {
        CCertificate* entry = list[i];
        if (SameEncoding(entry, der, length))
        {
            // The same certificate on another card is an entry of its own.
            if (entry->slotGroup != 0 && entry->slotGroup != record->slotGroup)
                continue;
            // An entry from a store takes the slot the certificate is on.
            if (entry->slotGroup == 0)
            {
                entry->slotGroup = record->slotGroup;
                entry->slotId = record->slotId;
            }
            CertificateFree(record);
            return false;
        }
        // Marking does not remove anything: both certificates stay in the list and only the flag
        // tells them apart.
        if (markDuplicates && CertificateIsDuplicate(entry, record))
        {
            // A negative result marks the existing entry, any other the new record, so with equal
            // dates the certificate added later gets the mark.
            if (entry->CompareNotBefore(*record) < 0)
                entry->olderDuplicate = 1;
            else
                record->olderDuplicate = 1;
        }
    }
    if (keyId && keyIdLength <= kCertificateKeyIdSize)
        record->SetKeyId(keyId, keyIdLength);
    list[used] = record;
    return true;
}

bool CertificateListCollect(CCertificate** list, size_t capacity, uint8_t keyUsageMask, const char* filter,
                            const char* secondFilter, bool tokensOff, bool stores, bool markDuplicates)
{
    if (!list || capacity == 0)
        return false;
    // A mask of 0 would select no usage bit, so it stands for all eight.
    const uint8_t mask = keyUsageMask ? keyUsageMask : 0xFF;
    bool added = false;
    const CertificateStoreAccess& access = CertificateStores();
    // Stores come before tokens because of how CertificateListAdd merges. A store entry has slot
    // group 0 and takes the slot when the same certificate follows from a token. In the reverse
    // order the token entry would have another group than the store record, and the certificate
    // would be listed twice.
    if (stores && access.collect)
    {
        std::vector<CCertificate*> found(capacity, nullptr);
        for (const std::string& name : StoreNames())
        {
            const size_t count =
                access.collect(name.c_str(), mask, filter, secondFilter, found.data(), capacity);
            // The reported count is limited to the array's size, so a search that counts more
            // matches than it could deliver does not lead past the end.
            added |= AddStoreRecords(list, capacity, found.data(), std::min(count, capacity), markDuplicates);
        }
    }
    if (!tokensOff)
    {
        std::vector<HelperPkcs11CertificateEntry> entries(capacity, HelperPkcs11CertificateEntry{});
        HelperPkcs11GetCertificates(0, mask, filter, secondFilter, entries.data(), entries.size());
        for (HelperPkcs11CertificateEntry& entry : entries)
        {
            if (entry.keySlot != kHelperFreeCertificateEntry && entry.value)
                added |= CertificateListAdd(list, capacity, entry.keySlot, entry.value, entry.valueLength,
                                            entry.id, entry.idLength, markDuplicates);
            // Clearing comes after CertificateListAdd has read the value and id, and it is done
            // for skipped entries too.
            HelperPkcs11ClearCertificateEntry(&entry);
        }
    }
    return added;
}

// On input *count is the capacity of the list, on output the number of entries in use. The result
// is true as soon as the list holds anything, even if no issuer was added; the early false leaves
// *count as it was.
bool CertificateGetChain(CCertificate** list, size_t* count, uint32_t flags)
{
    if (!list || !count || *count == 0)
        return false;
    const size_t capacity = *count;
    size_t used = 0;
    while (used < capacity && list[used])
        ++used;
    const CertificateStoreAccess& access = CertificateStores();
    if (used > 0 && used < capacity && access.issuerChain)
    {
        // The search starts from the last entry and gets only the places still free: a list of 128
        // with one entry leaves room for 127 issuers.
        std::vector<CCertificate*> issuers(capacity - used, nullptr);
        const size_t found = access.issuerChain(list[used - 1], flags, issuers.data(), issuers.size());
        AddStoreRecords(list, capacity, issuers.data(), std::min(found, issuers.size()), false);
        // The entries are counted again instead of adding the number found, because
        // CertificateListAdd may have refused some of them.
        while (used < capacity && list[used])
            ++used;
    }
    *count = used;
    return used != 0;
}

char* CertificateChainToBase64(CCertificate* record)
{
    if (!record)
        return nullptr;
    std::vector<CCertificate*> chain(kChainRoom, nullptr);
    // The chain gets a duplicate, so the cleanup below can free each entry alike while the caller
    // keeps its own record.
    chain[0] = CertificateDuplicate(record);
    if (!chain[0])
        return nullptr;
    size_t count = chain.size();
    // The result is not tested because the chain already holds the certificate itself; without
    // issuers the text is just that one encoding.
    CertificateGetChain(chain.data(), &count, 1);
    std::string text;
    bool ok = true;
    for (size_t i = 0; i < count; ++i)
    {
        const uint8_t* der = nullptr;
        uint64_t length = 0;
        char* encoded = nullptr;
        // One failed entry makes the whole result null, since a text with a gap would pass for a
        // complete chain. The loop still runs on, and encoded starts as null so that std::free can
        // be called in either case.
        if (!chain[i]->GetEncoding(&der, &length) || Base64EncodeAlloc(&encoded, der, length) < 0)
            ok = false;
        else
        {
            if (!text.empty())
                text += ';';
            text += encoded;
        }
        std::free(encoded);
    }
    for (CCertificate* entry : chain)
        CertificateFree(entry);
    if (!ok)
        return nullptr;
    // The text is returned in memory from std::malloc, which the caller has to release with
    // std::free.
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

bool CertificateFindOnTokens(const char* selector, CK_SLOT_ID slot)
{
    return WalkCertificates(slot,
                            [selector](const uint8_t* der, uint64_t length, const uint8_t*, uint64_t)
                            {
                                // Without a selector the empty key identifier matches the first
                                // certificate whose identifier can be made, so the call then tells
                                // whether the slot holds such a certificate.
                                return selector ? CertificateMatchSlotOrId(selector, der, length)
                                                : CertificateMatchKeyId(nullptr, 0, der, length);
                            });
}

bool CertificateFindByKeyId(const char* selector, const uint8_t* keyId, uint64_t keyIdLength,
                            CCertificate** record, CK_SLOT_ID* slot)
{
    if (record)
        *record = nullptr;
    CK_SLOT_ID* ids = nullptr;
    const CK_ULONG count = HelperPkcs11GetSlotList(true, &ids);
    // The slot array is handed to a unique_ptr at once, so each return below releases it.
    std::unique_ptr<CK_SLOT_ID[]> owned(ids);
    for (CK_ULONG i = 0; i < count; ++i)
    {
        CCertificate* found = nullptr;
        const CK_SLOT_ID here = ids[i];
        const bool hit =
            WalkCertificates(here,
                             [&](const uint8_t* der, uint64_t length, const uint8_t* id, uint64_t idLength)
                             {
                                 const bool match =
                                     selector ? CertificateMatchSlotOrId(selector, der, length)
                                              : CertificateMatchKeyId(keyId, keyIdLength, der, length);
                                 if (match)
                                     found = TokenRecord(der, length, here, id, idLength);
                                 // A match whose record could not be created does not stop the
                                 // walk, so a hit guarantees that found is set.
                                 return match && found;
                             });
        if (hit)
        {
            // The slot is written only for a certificate found on a token; after a store hit it
            // keeps the value the caller gave it.
            if (slot)
                *slot = here;
            // A caller may pass a null record to learn only whether the certificate exists, and
            // the record made for the search is then freed here.
            if (record)
                *record = found;
            else
                CertificateFree(found);
            return true;
        }
    }
    const CertificateStoreAccess& access = CertificateStores();
    CCertificate* stored = access.findByKeyId
                               ? SizedStoreRecord(access.findByKeyId("AddressBook", keyId, keyIdLength))
                               : nullptr;
    if (!stored)
        return false;
    if (record)
        *record = stored;
    else
        CertificateFree(stored);
    return true;
}

bool CertificateFindByIssuerSerial(const uint8_t* issuer, uint64_t issuerLength, const uint8_t* serial,
                                   uint64_t serialLength, CCertificate** record)
{
    if (record)
        *record = nullptr;
    // An empty issuer or serial number is refused before either source is asked, as it would not
    // name one certificate.
    if (!issuer || !issuerLength || !serial || !serialLength)
        return false;
    CCertificate* found = nullptr;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    // When the PKCS#11 module is not bound the token search is left out and the store alone is
    // asked.
    if (p11.IsBound())
    {
        CK_SLOT_ID* ids = nullptr;
        const CK_ULONG count = HelperPkcs11GetSlotList(true, &ids);
        std::unique_ptr<CK_SLOT_ID[]> owned(ids);
        for (CK_ULONG i = 0; i < count && !found; ++i)
        {
            CHelperSession session(ids[i]);
            if (!session.IsOpen())
                continue;
            CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
            CK_BBOOL yes = CK_TRUE;
            // The token compares these values byte for byte, so issuer and serial number must be
            // in the DER form PKCS#11 uses for the two attributes. The const_cast is needed
            // because CK_ATTRIBUTE has a non-const pointer; a search template is only read.
            CK_ATTRIBUTE match[] = {
                {CKA_CLASS, &certificateClass, sizeof certificateClass},
                {CKA_TOKEN, &yes, sizeof yes},
                {CKA_SERIAL_NUMBER, const_cast<uint8_t*>(serial), static_cast<CK_ULONG>(serialLength)},
                {CKA_ISSUER, const_cast<uint8_t*>(issuer), static_cast<CK_ULONG>(issuerLength)},
            };
            CK_OBJECT_HANDLE object = 0;
            if (session.FindObjects(match, 4, &object, 1) != 1)
                continue;
            std::vector<uint8_t> value;
            std::vector<uint8_t> id;
            // An unreadable value ends the attempt on this slot only, and the search goes on with
            // the next one.
            if (session.ReadAttribute(object, CKA_VALUE, &value) != CKR_OK)
                continue;
            // The result is not tested because a certificate without CKA_ID is still a valid
            // answer. Unlike the walk, which leaves out an identifier that is too long, this path
            // passes on its first kCertificateKeyIdSize bytes.
            session.ReadAttribute(object, CKA_ID, &id);
            found = TokenRecord(value.data(), value.size(), ids[i], id.data(),
                                std::min<uint64_t>(id.size(), kCertificateKeyIdSize));
        }
    }
    const CertificateStoreAccess& access = CertificateStores();
    // The store is asked only while found is null, so a token record is not overwritten and lost.
    if (!found && access.findByIssuerSerial)
        found = access.findByIssuerSerial("MY", issuer, issuerLength, serial, serialLength);
    if (!found)
        return false;
    if (record)
        *record = found;
    else
        CertificateFree(found);
    return true;
}
