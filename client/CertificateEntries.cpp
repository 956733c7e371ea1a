/*
 * Keeps an array of certificate entries in step with the tokens and orders it. A refresh first
 * clears stale entries, then walks the chosen slots: HelperPkcs11NextCertificate reads one object
 * at a time, Matches filters it, and a certificate not yet held is copied into the first free
 * entry. At the end the CA certificates are moved back. Each entry owns its malloc'ed buffers, and
 * sorting, reversing and partitioning move whole structs, so ownership travels with them. The
 * search for an expiring certificate uses the same object walk but touches no array.
 */
#include "client/CertificateEntries.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/SlotHelpers.h"
#include "client/TokenSlots.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/helper/CodePage.h"
#include "foundation/trace/Trace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// Slots from this number on are not asked for a key slot; their entries carry the slot of the walk
// instead.
constexpr CK_SLOT_ID kFirstSoftTokenSlot = 100;
// Values this short are no certificates worth listing.
constexpr CK_ULONG kShortestCertificate = 100;
// Room of the validity texts CDerCert::GetValidity writes.
constexpr uint64_t kValidityRoom = 32;

// Allocates at least one byte, so a null result means failed memory and never an empty input.
// HelperPkcs11SetCertificateEntry relies on this for a missing id.
uint8_t* CopyBytes(const uint8_t* bytes, uint64_t length)
{
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(length ? length : 1));
    if (copy && length)
        std::memcpy(copy, bytes, length);
    return copy;
}

// Not the opposite of IsFree: a zero-filled entry has key slot 0 and no value, so it is neither
// free nor holding a value until a refresh clears it.
bool HoldsValue(const HelperPkcs11CertificateEntry& entry)
{
    return entry.keySlot != kHelperFreeCertificateEntry && entry.value != nullptr;
}

bool IsFree(const HelperPkcs11CertificateEntry& entry)
{
    return entry.keySlot == kHelperFreeCertificateEntry;
}

bool InList(const CK_SLOT_ID* slots, CK_ULONG count, uint64_t slot)
{
    for (CK_ULONG i = 0; i < count; ++i)
        if (slots[i] == slot)
            return true;
    return false;
}

// Whether the certificate passes the mask and the rules; the validity texts
// of a certificate that does.
bool Matches(const uint8_t* der, uint64_t length, uint8_t mask, const char* issuerRules,
             const char* subjectRules, char* notBefore, char* notAfter)
{
    // Both texts are valid empty strings from here on, whichever way the function returns.
    notBefore[0] = 0;
    notAfter[0] = 0;
    CDerCert cert;
    if (!CertificateDecode(cert, der, length))
        return false;
    // The call only tells whether a keyUsage can be read; the value in usage is not looked at.
    // Without one the mask is not applied, otherwise CertificateHasKeyUsage decides.
    uint8_t usage = 0;
    if (cert.GetKeyUsage(&usage) == kDerOk && !CertificateHasKeyUsage(der, length, mask))
        return false;
    // The flag picks the name to test: true goes with the subject rules, false with the issuer
    // rules.
    if (!cert.MatchRules(true, subjectRules) || !cert.MatchRules(false, issuerRules))
        return false;
    // An unreadable validity does not reject the certificate. It is listed with empty texts, which
    // sort before all others in ascending order.
    if (!cert.GetValidity(notBefore, kValidityRoom, notAfter, kValidityRoom))
    {
        notBefore[0] = 0;
        notAfter[0] = 0;
    }
    return true;
}

// The refresh walk over one slot.
bool WalkSlot(CK_SLOT_ID slot, uint8_t mask, const char* issuerRules, const char* subjectRules,
              HelperPkcs11CertificateEntry* entries, size_t count, uint8_t* value, char* label, uint8_t* id)
{
    // The buffers passed in must have the full kHelperCertificate sizes, because those constants
    // and not the callers' sizes are handed on as room. A slot that cannot be opened counts as
    // unchanged.
    CHelperSession session(slot);
    if (!session.IsOpen())
        return false;
    bool changed = false;
    // With no filter at all even a value that does not decode is listed, with empty validity
    // texts. Any rule or a narrower mask turns this off.
    const bool takeAll = mask == 0xFF && !issuerRules && !subjectRules;
    // Keeps this value for slots from 100 on, where null is passed for the key slot. Below 100
    // each object read overwrites it.
    CK_ULONG keySlot = slot;
    CK_BBOOL modifiable = CK_FALSE;
    // Zero makes the first call start the search; the same variable must serve the whole walk, or
    // the search would be started again.
    uint64_t counter = 0;
    for (;;)
    {
        // Both lengths are set anew on each turn, since the call replaces the room with the size
        // of the object just read.
        CK_ULONG valueLength = kHelperCertificateValueSize;
        CK_ULONG idLength = kHelperCertificateIdSize;
        if (!HelperPkcs11NextCertificate(session.Handle(), value, &valueLength, label,
                                         kHelperCertificateLabelSize, id, &idLength, &modifiable,
                                         slot < kFirstSoftTokenSlot ? &keySlot : nullptr, &counter))
            break;
        // A value of 100 bytes is skipped, one of 101 goes on to the filter.
        if (valueLength <= kShortestCertificate)
            continue;
        char notBefore[kValidityRoom];
        char notAfter[kValidityRoom];
        if (!Matches(value, valueLength, mask, issuerRules, subjectRules, notBefore, notAfter))
        {
            if (!takeAll)
                continue;
            notBefore[0] = 0;
            notAfter[0] = 0;
        }
        // Known when an entry of this slot, the slot the certificate was
        // found in, holds the same value; the key slot may name another
        // slot of the card and says nothing about where it was found.
        bool known = false;
        // Entries filled earlier in this walk are compared too, so two equal objects in one slot
        // give one entry. The same certificate in two slots gives two. Lengths are compared first,
        // which keeps memcmp within both buffers.
        for (size_t i = 0; i < count && !known; ++i)
            known = HoldsValue(entries[i]) && entries[i].slot == slot &&
                    entries[i].valueLength == valueLength &&
                    std::memcmp(entries[i].value, value, valueLength) == 0;
        if (known)
            continue;
        // Only the first free entry is tried. If its copies fail it stays free and the certificate
        // is left out for now; as it is not held, a later refresh tries it again.
        for (size_t i = 0; i < count; ++i)
        {
            if (!IsFree(entries[i]))
                continue;
            if (HelperPkcs11SetCertificateEntry(&entries[i], keySlot, slot, label, value, valueLength, id,
                                                idLength, notBefore, notAfter))
                changed = true;
            break;
        }
    }
    return changed;
}

// CA certificates behind the others among the entries up to the last one
// that holds a value; both groups keep their order.
void MoveCaLast(HelperPkcs11CertificateEntry* entries, size_t count)
{
    // Bounds the partition so that free entries behind the last certificate stay at the end. Free
    // entries before it count as non-CA: CA, free, leaf, free becomes free, leaf, CA, free.
    size_t used = 0;
    for (size_t i = 0; i < count; ++i)
        if (HoldsValue(entries[i]))
            used = i + 1;
    std::stable_partition(entries, entries + used,
                          [](const HelperPkcs11CertificateEntry& entry)
                          { return !HoldsValue(entry) || !CertificateIsCa(entry.value, entry.valueLength); });
}

} // namespace

// Works on a filled, a free or a zero-filled entry, as free accepts null, and may be repeated. An
// uninitialised entry must not be passed, because its pointers would be freed.
void HelperPkcs11ClearCertificateEntry(HelperPkcs11CertificateEntry* entry)
{
    if (!entry)
        return;
    std::free(entry->value);
    std::free(entry->id);
    std::free(entry->label);
    entry->value = nullptr;
    entry->valueLength = 0;
    entry->id = nullptr;
    entry->idLength = 0;
    entry->label = nullptr;
    entry->keySlot = kHelperFreeCertificateEntry;
}

bool HelperPkcs11SetCertificateEntry(HelperPkcs11CertificateEntry* entry, uint64_t keySlot, uint64_t slot,
                                     const char* label, const uint8_t* value, uint64_t valueLength,
                                     const uint8_t* id, uint64_t idLength, const char* notBefore,
                                     const char* notAfter)
{
    if (!entry)
        return false;
    // The old buffers go before the new copies are made, so value, id and label must not point
    // into this same entry.
    HelperPkcs11ClearCertificateEntry(entry);
    uint8_t* valueCopy = value ? CopyBytes(value, valueLength) : nullptr;
    // A null id becomes a one-byte buffer with length 0, so the test below can treat a null copy
    // as failed memory.
    uint8_t* idCopy = CopyBytes(id, id ? idLength : 0);
    char* labelCopy = nullptr;
    if (label)
        labelCopy = static_cast<char*>(
            static_cast<void*>(CopyBytes(reinterpret_cast<const uint8_t*>(label), std::strlen(label) + 1)));
    // All or nothing: the entry takes ownership only after every copy has succeeded. A null value
    // also ends here and leaves the entry free.
    if (!valueCopy || !idCopy || (label && !labelCopy))
    {
        std::free(valueCopy);
        std::free(idCopy);
        std::free(labelCopy);
        return false;
    }
    entry->keySlot = keySlot;
    entry->slot = slot;
    entry->reserved = 0;
    entry->value = valueCopy;
    entry->valueLength = valueLength;
    entry->id = idCopy;
    entry->idLength = id ? idLength : 0;
    entry->label = labelCopy;
    // An empty text is copied as well, and so replaces the text a reused entry still has from its
    // former certificate.
    if (notBefore && std::strlen(notBefore) < kHelperCertificateTimeSize)
        std::strcpy(entry->notBefore, notBefore);
    if (notAfter && std::strlen(notAfter) < kHelperCertificateTimeSize)
        std::strcpy(entry->notAfter, notAfter);
    return true;
}

// One call delivers one object, and the search stays open in the session between calls. Callers
// repeat it with the same counter until it returns false, since the search is closed when no
// object is left.
bool HelperPkcs11NextCertificate(CK_SESSION_HANDLE session, uint8_t* value, CK_ULONG* valueLength,
                                 char* label, size_t labelSize, uint8_t* id, CK_ULONG* idLength,
                                 CK_BBOOL* modifiable, CK_ULONG* keySlot, uint64_t* counter)
{
    if (!value || !valueLength || !counter)
        return false;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    if (*counter == 0)
    {
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE match[] = {
            {CKA_CLASS, &certificateClass, sizeof certificateClass},
            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, sizeof yes},
        };
        if (p11.C_FindObjectsInit(session, match, 3) != CKR_OK)
            return false;
    }
    // The room is kept apart because *valueLength becomes the size read.
    const CK_ULONG valueRoom = *valueLength;
    for (;;)
    {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        if (p11.C_FindObjects(session, &object, 1, &found) != CKR_OK)
        {
            ++*counter;
            return false;
        }
        if (found == 0)
        {
            p11.C_FindObjectsFinal(session);
            ++*counter;
            return false;
        }
        // One byte less than the array is asked for, so a label of 255 bytes still has its NUL.
        char labelRead[kHelperCertificateLabelSize] = {};
        uint8_t idRead[kHelperCertificateIdSize];
        CK_BBOOL modifiableRead = CK_FALSE;
        CK_ULONG keySlotRead = 0;
        // The order matters: the count chosen below cuts the list from the end, so the optional
        // attributes must stay last.
        CK_ATTRIBUTE read[] = {
            {CKA_VALUE, value, valueRoom},
            {CKA_LABEL, labelRead, sizeof labelRead - 1},
            {CKA_ID, idRead, sizeof idRead},
            {CKA_MODIFIABLE, &modifiableRead, sizeof modifiableRead},
            {kHelperKeySlotAttribute, &keySlotRead, sizeof keySlotRead},
        };
        // Asking for the key slot also reads CKA_MODIFIABLE, even when the caller takes no value
        // for it. Attributes that are not wanted are left out because one unknown to the module
        // would make the whole object be passed over.
        const CK_ULONG asked = keySlot ? 5 : (modifiable ? 4 : 3);
        // Goes on to the next object within the same call; the counter does not count objects
        // passed over.
        if (p11.C_GetAttributeValue(session, object, read, asked) != CKR_OK)
            continue;
        *valueLength = read[0].ulValueLen;
        if (label && labelSize)
        {
            // Set first, so a label that cannot be converted or does not fit ends up empty and not
            // cut. The length test is strict to leave room for the NUL.
            label[0] = 0;
            labelRead[std::min<CK_ULONG>(read[1].ulValueLen, sizeof labelRead - 1)] = 0;
            char* converted = nullptr;
            Utf8ToAnsi(labelRead, &converted);
            if (converted && std::strlen(converted) < labelSize)
                std::strcpy(label, converted);
            std::free(converted);
        }
        if (modifiable)
            *modifiable = modifiableRead;
        if (keySlot)
            *keySlot = keySlotRead;
        if (id && idLength && read[2].ulValueLen <= *idLength)
        {
            std::memcpy(id, idRead, read[2].ulValueLen);
            *idLength = read[2].ulValueLen;
        }
        ++*counter;
        return true;
    }
}

bool HelperPkcs11GetCertificates(CK_SLOT_ID slotFilter, uint8_t keyUsageMask, const char* issuerRules,
                                 const char* subjectRules, HelperPkcs11CertificateEntry* entries,
                                 size_t count)
{
    TraceWrite("HelperPkcs11 - Get certificates: 0x%.2X '%s' '%s'", keyUsageMask, issuerRules, subjectRules);
    if (!entries || count == 0)
        return false;
    char* issuer = nullptr;
    char* subject = nullptr;
    if (issuerRules)
        AnsiToUtf8(issuerRules, &issuer);
    if (subjectRules)
        AnsiToUtf8(subjectRules, &subject);
    // Shared by all slot walks of this refresh. Failed memory gives null here and skips the walk
    // below instead of throwing.
    std::unique_ptr<uint8_t[]> value(new (std::nothrow) uint8_t[kHelperCertificateValueSize]);
    std::unique_ptr<char[]> label(new (std::nothrow) char[kHelperCertificateLabelSize]);
    std::unique_ptr<uint8_t[]> id(new (std::nothrow) uint8_t[kHelperCertificateIdSize]);
    bool changed = false;
    CK_SLOT_ID* list = nullptr;
    const CK_ULONG slots = HelperPkcs11GetSlotList(true, &list);
    std::unique_ptr<CK_SLOT_ID[]> owned(list);
    // A rule that was given but could not be converted must stop the walk: passed on as null it
    // would mean no rule, and too many certificates would be listed.
    const bool rulesReady = (!issuerRules || issuer) && (!subjectRules || subject);
    // A list read whole that holds no slot (the last token went away): every
    // entry is stale.  A list that cannot be read leaves the array alone.
    CK_ULONG present = 0;
    // A count of 0 from the helper may also mean a failed read, so the module is asked again. Only
    // a successful answer of 0 tokens empties the array.
    const bool noTokens =
        slots == 0 && WrapperPkcs11().C_GetSlotList(CK_TRUE, nullptr, &present) == CKR_OK && present == 0;
    if (noTokens)
        for (size_t i = 0; i < count; ++i)
            if (!IsFree(entries[i]))
            {
                HelperPkcs11ClearCertificateEntry(&entries[i]);
                changed = true;
            }
    if (value && label && id && slots && rulesReady)
    {
        // Entries of slots that went away; the slot the certificate was
        // found in decides, not the slot its key is used in.  An entry
        // without a value (a zero-filled one) is made free as well, also
        // when a module numbers a slot 0.
        for (size_t i = 0; i < count; ++i)
            if (!IsFree(entries[i]) && (!entries[i].value || !InList(list, slots, entries[i].slot)))
            {
                HelperPkcs11ClearCertificateEntry(&entries[i]);
                changed = true;
            }
        const CK_SLOT_ID filterBase = HelperSlotGroupBase(slotFilter);
        // The |= calls WalkSlot for every chosen slot, also after an earlier one reported a
        // change; a short-circuiting || would skip the rest.
        for (CK_ULONG s = 0; s < slots; ++s)
            if (slotFilter == 0 || HelperSlotGroupBase(list[s]) == filterBase)
                changed |= WalkSlot(list[s], keyUsageMask, issuer, subject, entries, count, value.get(),
                                    label.get(), id.get());
    }
    std::free(issuer);
    std::free(subject);
    MoveCaLast(entries, count);
    return changed;
}

// Takes one slot at a time: collects the places of its entries, sorts copies of them and writes
// these back to the same places. With slots 1, 2, 1 and notBefore 25, 24, 23 at the front,
// ascending order swaps the first and third entries and leaves the second.
bool HelperPkcs11SortCertificates(bool descending, HelperPkcs11CertificateEntry* entries, size_t count)
{
    if (!entries)
        return false;
    bool moved = false;
    std::vector<bool> done(count, false);
    for (size_t first = 0; first < count; ++first)
    {
        if (done[first] || !HoldsValue(entries[first]))
            continue;
        std::vector<size_t> places;
        // Starting at first is enough, as an earlier entry of this slot would already have marked
        // the whole group done.
        for (size_t i = first; i < count; ++i)
            if (!done[i] && HoldsValue(entries[i]) && entries[i].slot == entries[first].slot)
            {
                places.push_back(i);
                done[i] = true;
            }
        std::vector<HelperPkcs11CertificateEntry> group;
        for (size_t place : places)
            group.push_back(entries[place]);
        // Stable, so entries with equal texts keep their order in both directions.
        std::stable_sort(
            group.begin(), group.end(),
            [descending](const HelperPkcs11CertificateEntry& a, const HelperPkcs11CertificateEntry& b)
            {
                const int order = std::strcmp(a.notBefore, b.notBefore);
                return descending ? order > 0 : order < 0;
            });
        for (size_t k = 0; k < places.size(); ++k)
        {
            // Each entry owns its own value buffer, so comparing the pointers tells whether
            // another entry now stands here. The struct copies share buffers with the array only
            // until the write-back is complete.
            if (entries[places[k]].value != group[k].value)
                moved = true;
            entries[places[k]] = group[k];
        }
    }
    return moved;
}

// Free entries are turned round too: A, B, free becomes free, B, A.
bool HelperPkcs11ReverseCertificates(HelperPkcs11CertificateEntry* entries, size_t count)
{
    if (!entries || count < 2)
        return false;
    std::reverse(entries, entries + count);
    return true;
}

bool HelperPkcs11FindExpiringCertificate(CK_SLOT_ID slot, const char* rule, uint32_t* value, uint8_t** der,
                                         uint64_t* derLength)
{
    // The outputs get their "nothing found" values before anything can fail, so they are defined
    // on each return.
    if (value)
        *value = 0xFFFFFFFF;
    if (der)
        *der = nullptr;
    if (derLength)
        *derLength = 0;
    CHelperSession session(slot);
    if (!session.IsOpen())
        return false;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kHelperCertificateValueSize]);
    if (!buffer)
        return false;
    bool kept = false;
    uint32_t keptDays = 0;
    std::vector<uint8_t> keptDer;
    uint64_t counter = 0;
    for (;;)
    {
        CK_ULONG length = kHelperCertificateValueSize;
        // Passing null for the rest asks for only three attributes, so an object is not passed
        // over for lack of the module's key slot attribute.
        if (!HelperPkcs11NextCertificate(session.Handle(), buffer.get(), &length, nullptr, 0, nullptr,
                                         nullptr, nullptr, nullptr, &counter))
            break;
        CCertificate* record = CertificateCreate(buffer.get(), length);
        if (!record)
            continue;
        record->slotId = slot;
        record->slotGroup = HelperSlotGroupBase(slot);
        uint32_t days = 0;
        // The greatest reported value wins and the first of equals stays: 10, 30, 30 keeps the
        // second certificate. Testing kept lets a first value of 0 count.
        if (!CertificateIsCa(buffer.get(), length) && CertificateCheckExpiry(rule, record, &days) &&
            (!kept || days > keptDays))
        {
            kept = true;
            keptDays = days;
            // A copy is needed because the next turn of the loop overwrites buffer.
            keptDer.assign(buffer.get(), buffer.get() + length);
        }
        CertificateFree(record);
    }
    if (!kept)
        return false;
    if (value)
        *value = keptDays;
    // If this copy cannot be allocated the function still returns true with *value set, but *der
    // is null and *derLength 0, so callers must test the pointer.
    if (der)
    {
        *der = new (std::nothrow) uint8_t[keptDer.size()];
        if (*der)
        {
            std::memcpy(*der, keptDer.data(), keptDer.size());
            if (derLength)
                *derLength = keptDer.size();
        }
    }
    return true;
}
