// The application and the paths inside it, the file cache, reading and
// writing object values, the crypto forwarding, change detection and the
// application label.
#include "pkcs11/profiles/CProfile.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/profiles/ProfileSettings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{

// 3F 00 is the master file's reserved identifier in ISO 7816-4. It is 2 bytes long like a file
// inside the application but already absolute, so the path helpers below must not put the
// application path before it.
bool IsMasterFile(const CardPath* path)
{
    return path->length == 2 && path->path[0] == 0x3F && path->path[1] == 0x00;
}

// FF FF xx: a pseudo file that never reaches the card.
bool IsPseudoFile(const CardPath* path)
{
    return path->length == 3 && path->path[0] == 0xFF && path->path[1] == 0xFF;
}

// The third byte of a pseudo path, on which ReadPseudoFile switches.
#define PSEUDO_SERIAL 0x00
#define PSEUDO_ATR 0x01
#define PSEUDO_TOKEN_LABEL 0x03

// The cache key room: a 2-byte id behind the application path or AID.
constexpr uint64_t kCacheKeyRoom = 64;

} // namespace

// ---- Application and paths ---------------------------------------------------

CK_RV CProfile::SetCardApplication(bool select)
{
    // A selection stays pending only for an application known by AID alone. One with a path needs
    // none, because MakeAbsolutePath can put that path before a file id.
    selectionPending = applicationId.length != 0 && applicationPath.length == 0 ? 1 : 0;
    if (!select)
        return CKR_OK;
    // The AID is only noted in the card object here; the SELECT by AID is left to
    // SelectApplication, which the pending flag brings about at the next file access.
    if (applicationPath.length != 0)
    {
        const CK_RV rv = card->SetRootPath(applicationPath.data, applicationPath.length);
        if (rv != CKR_OK)
            return rv;
    }
    if (applicationId.length != 0)
        card->currentAid.Assign(applicationId.data, applicationId.length);
    return CKR_OK;
}

// Makes the application's files reachable in one of three ways: a 2-byte path is rewritten to an
// absolute one and no SELECT is sent, otherwise the application path is selected, or the AID when
// there is no path. The caller's path may therefore be longer afterwards. While a secure session
// or a challenge holds, nothing changes and selectionPending stays set, so a later call does the
// work.
CK_RV CProfile::SelectApplication(CardPath* path)
{
    // A SELECT now would end the secure session or spoil a challenge
    // fetched for an authentication.
    if (secureSessionOpen || card->IsChallengeValid())
        return CKR_OK;
    CK_RV rv = CKR_OK;
    if (applicationPath.length != 0)
    {
        if (applicationId.length != 0)
            card->currentAid.Assign(applicationId.data, applicationId.length);
        if (path == nullptr || !MakeAbsolutePath(path))
        {
            // This path borrows applicationPath's bytes, which is enough for the one call.
            CardPath application;
            application.length = applicationPath.length;
            application.path = applicationPath.data;
            rv = card->SelectFile(&application, nullptr, nullptr);
        }
    }
    else if (applicationId.length != 0)
        rv = card->SelectAID(applicationId.data, applicationId.length, nullptr);
    // From here on IsRelativePath sees no pending selection, and only paths of up to 2 bytes count
    // as relative.
    selectionPending = 0;
    return rv;
}

// Tells the callers whether SelectApplication must run before the access. A 2-byte id or an empty
// or null path needs it; a longer path needs it only while the selection by AID is pending. The
// master file never does, and once verifiedOnPinPad is set no other path does either.
bool CProfile::IsRelativePath(const CardPath* path)
{
    if (path != nullptr && IsMasterFile(path))
        return false;
    const uint64_t length = path != nullptr ? path->length : 0;
    return (selectionPending || length <= 2) && !verifiedOnPinPad;
}

// With the application path 3F00 5015, the file 4401 becomes 3F00 5015 4401 and the length goes
// from 2 to 6. False leaves the path untouched: it is not a plain file id, there is no application
// path, or the result would not fit the inline room.
bool CProfile::MakeAbsolutePath(CardPath* path)
{
    if (path->length != 2 || IsMasterFile(path) || applicationPath.length == 0 ||
        applicationPath.length + 2 >= CARD_PATH_INLINE)
        return false;
    // The id is copied out first because path->path may already point into inlinePath, which the
    // next copy overwrites.
    const uint8_t id[2] = {path->path[0], path->path[1]};
    std::memcpy(path->inlinePath, applicationPath.data, applicationPath.length);
    std::memcpy(path->inlinePath + applicationPath.length, id, 2);
    path->path = path->inlinePath;
    path->length += applicationPath.length;
    return true;
}

// ---- File cache ---------------------------------------------------------------

void CProfile::CacheKeyOf(const CardPath* path, uint8_t key[64], CacheKeyDescriptor* descriptor)
{
    // An object stored in an area of a file (EF(UnusedSpace)) is its own
    // part of the file's cached copy: the area's offset and length go with
    // the file's name, so that two objects of one file never read each
    // other's bytes.
    *descriptor = CacheKeyDescriptor{path->length, path->path, path->reference, path->size};
    // A longer path is its own name. For such a path the descriptor points at the path's bytes,
    // otherwise at key, so both must outlive its use.
    if (path->length != 2)
        return;
    // The application path comes before the AID so that the name equals the one MakeAbsolutePath
    // produces. ReadObjectData looks a file up under its 2-byte id and may store it after the path
    // was made absolute; both must give the same name.
    const CBuffer& prefix = applicationPath.length != 0 ? applicationPath : applicationId;
    if (prefix.length == 0 || prefix.length + 2 > kCacheKeyRoom)
        return;
    std::memcpy(key, prefix.data, prefix.length);
    std::memcpy(key + prefix.length, path->path, 2);
    descriptor->name = key;
    descriptor->nameLength = prefix.length + 2;
}

// False stands for a miss as well as for no cache, an empty path or a cache error; the caller then
// goes to the card.
bool CProfile::ReadCachedFile(CardPath* path, CardSpan* output, bool der)
{
    if (cache == nullptr || path->length == 0)
        return false;
    uint8_t key[kCacheKeyRoom];
    CacheKeyDescriptor descriptor;
    CacheKeyOf(path, key, &descriptor);
    // The cache works on a copy of the length, so after a miss output->length still holds the
    // caller's room for the card read that follows.
    uint64_t length = output->length;
    if (cache->ReadData(cacheId.data, cacheId.length, descriptor, output->data, &length, der) != CKR_OK)
        return false;
    output->length = length;
    return true;
}

// Null data removes the cached copy instead of storing one. Without a cache or a path there is
// nothing to keep, which counts as success.
CK_RV CProfile::WriteCachedFile(CardPath* path, const CardSpan* data, bool isPrivate)
{
    if (cache == nullptr || path->length == 0)
        return CKR_OK;
    uint8_t key[kCacheKeyRoom];
    CacheKeyDescriptor descriptor;
    CacheKeyOf(path, key, &descriptor);
    if (data == nullptr)
        return cache->RemoveData(cacheId.data, cacheId.length, descriptor);
    return cache->WriteData(cacheId.data, cacheId.length, descriptor, data->data, data->length, isPrivate);
}

// ---- Object values -----------------------------------------------------------

CK_RV CProfile::PreparePin(PinRecord* pin)
{
    // Completes a PIN record before it goes to the card: the value is formatted, then reference
    // and local flag are filled in for its PIN type. m_pinInfo is overwritten on the way and keeps
    // the data of the PIN prepared last.
    CK_RV rv = FormatPin(PROFILE_PIN_VERIFY, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to format pin");
        return rv;
    }
    rv = GetPinInfo(pin->pinType, &m_pinInfo);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to get pin info");
        return rv;
    }
    rv = GetPinReference(pin->pinType, &pin->reference);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to get pin reference");
        return rv;
    }
    pin->local = (m_pinInfo.flags & PIN_FLAG_LOCAL) != 0 ? 1 : 0;
    return CKR_OK;
}

// The caller has checked with IsPseudoFile that the path has 3 bytes, so path[2] exists.
// output->length is the room on entry and the size of the value on return.
CK_RV CProfile::ReadPseudoFile(CardPath* path, CardSpan* output)
{
    switch (path->path[2])
    {
    case PSEUDO_SERIAL:
        return GetSerialNumber(reinterpret_cast<char*>(output->data), &output->length);
    case PSEUDO_ATR:
        // A buffer smaller than the ATR gets its first bytes, without an error.
        output->length = std::min<uint64_t>(output->length, card->atr.length);
        if (output->length != 0)
            std::memcpy(output->data, card->atr.data, output->length);
        return CKR_OK;
    case PSEUDO_TOKEN_LABEL:
        GetTokenLabelTrimmed(static_cast<uint8_t>(path->reference), reinterpret_cast<char*>(output->data),
                             &output->length, true);
        return CKR_OK;
    default:
        return CKR_OK;
    }
}

// Tries the sources from the cheapest on: the value held in the path, a pseudo file, the cache,
// the card without a PIN and last the card with it. The first that succeeds ends the search.
CK_RV CProfile::ReadObjectData(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t mode)
{
    // output->length is the room on entry but is overwritten with sizes below, so the room is kept
    // for the decompression and for the second read.
    const uint64_t capacity = output->length;
    if (path->valueHeld)
    {
        output->length = std::min<uint64_t>(path->valueLength, capacity);
        if (output->length != 0)
            std::memcpy(output->data, path->value, output->length);
        // The whole room goes along, since the data may be longer once uncompressed than as held.
        if (card->UncompressData(output->data, &output->length, capacity))
            TraceWrite("Profile - Uncompressed data (%d bytes)", output->length);
        return CKR_OK;
    }
    if (IsPseudoFile(path))
    {
        return ReadPseudoFile(path, output);
    }

    const bool withPin = pin != nullptr && pin->pinType != CARD_PIN_NONE;
    // A PIN that is verified and has no value needs no preparation, as there is nothing to send.
    // An unverified PIN is prepared even with length 0.
    if (withPin && (!pin->verified || pin->length != 0))
    {
        const CK_RV rv = PreparePin(pin);
        if (rv != CKR_OK)
            return rv;
    }
    // This must come before SelectApplication, so that a hit costs no command to the card.
    if (ReadCachedFile(path, output, mode != 0))
        return CKR_OK;
    if (IsRelativePath(path))
        SelectApplication(path);

    // The first read goes out with an empty PIN record, so that a freely readable file does not
    // use the PIN.
    PinRecord noPin;
    CK_RV rv = card->ReadFile(path, output, &noPin, mode);
    // The second read is worth its command only when there is a PIN to present. For one already
    // verified and without a value it would repeat the first.
    if (rv != CKR_OK && withPin && !(pin->verified && pin->length == 0))
    {
        // The failed read may have changed the length, so the full room is restored.
        output->length = capacity;
        rv = card->ReadFile(path, output, pin, mode);
    }
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to read file");
        return rv;
    }
    // The copy is marked private whenever the caller named a PIN, even if the read succeeded
    // without it. The result is ignored because the value has already been read.
    WriteCachedFile(path, output, withPin);
    return CKR_OK;
}

// Unlike ReadObjectData this uses no cache, and a named PIN is formatted and verified on each call
// before the key is read, whatever pin->verified says.
CK_RV CProfile::ReadKey(CardPath* keyPath, CardKeyRecord* key, PinRecord* pin)
{
    if (IsRelativePath(keyPath))
        SelectApplication(keyPath);
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE)
    {
        CK_RV rv = FormatPin(PROFILE_PIN_VERIFY, pin);
        if (rv != CKR_OK)
        {
            TraceWrite("Profile - Failed to format pin");
            return rv;
        }
        // The key's file is selected before the PIN is verified. With an empty path rv is still
        // CKR_OK from FormatPin, and the verification follows directly.
        if (keyPath->length != 0)
            rv = card->SelectFile(keyPath, nullptr, nullptr);
        if (rv == CKR_OK)
            rv = card->VerifyPinWithStatus(pin);
        if (rv != CKR_OK)
        {
            TraceWrite("Profile - Failed to verify pin");
            return rv;
        }
    }
    const CK_RV rv = card->ReadPublicKey(keyPath, key);
    if (rv != CKR_OK)
        TraceWrite("Profile - Failed to read key");
    return rv;
}

CK_RV CProfile::WriteObjectData(CardPath* path, const CardSpan* data, PinRecord* pin)
{
    if (IsPseudoFile(path))
        return SetSerialNumber(data->data, data->length, pin);
    const bool withPin = pin != nullptr && pin->pinType != CARD_PIN_NONE;
    if (withPin && (!pin->verified || pin->length != 0))
    {
        const CK_RV rv = PreparePin(pin);
        if (rv != CKR_OK)
            return rv;
    }
    if (IsRelativePath(path))
        SelectApplication(path);

    PinRecord noPin;
    // A null PIN, or one already verified and without a value, is replaced by an empty record. Any
    // other goes along at the first attempt, as a write is not tried without it first.
    PinRecord* sent = pin;
    if (pin == nullptr || (pin->verified && pin->length == 0))
        sent = &noPin;
    const CK_RV rv = card->WriteFile(path, data, sent);
    if (rv != CKR_OK)
        TraceWrite("Profile - Failed to write data");
    // The card may hold the new value, the old one or a part: the cached
    // copy is stale in every case.
    WriteCachedFile(path, nullptr, false);
    return rv;
}

// ---- Crypto forwarding -------------------------------------------------------

CK_RV CProfile::CallCardCrypto(CardCrypto operation, CK_MECHANISM_TYPE mechanism, CardPath* key,
                               PinRecord* pin, const CardSpan* input, CardSpan* output, uint64_t word)
{
    // The extra word goes to Decrypt only, where it carries the OAEP parameters; the other
    // operations ignore it.
    switch (operation)
    {
    case CardCrypto::Encrypt:
        return card->Encrypt(mechanism, key, pin, input, output);
    case CardCrypto::Decrypt:
        return card->Decrypt(mechanism, word, key, pin, input, output);
    case CardCrypto::Sign:
        return card->Sign(mechanism, key, pin, input, output);
    case CardCrypto::Derive:
        return card->DeriveKey(mechanism, key, pin, input, output);
    }
    return CKR_FUNCTION_FAILED;
}

// The common path of all four operations: prepare the PIN, make the key reachable, call the card,
// and repeat once if a PIN pad can collect the PIN again.
CK_RV CProfile::ForwardCrypto(CardCrypto operation, CK_MECHANISM_TYPE mechanism, CardPath* key,
                              PinRecord* pin, const CardSpan* input, CardSpan* output, uint64_t word)
{
    // From here on pin is never null, so the code below and the card get a record in any case.
    PinRecord noPin;
    if (pin == nullptr)
        pin = &noPin;
    if (pin->pinType != CARD_PIN_NONE && (!pin->verified || pin->length != 0))
    {
        const CK_RV rv = PreparePin(pin);
        if (rv != CKR_OK)
            return rv;
    }
    if (pin->pinType != CARD_PIN_NONE)
    {
        PinInfo info;
        // If the PIN's data cannot be had, keyPath stays as the caller set it and the operation
        // still goes ahead.
        if (GetPinInfo(pin->pinType, &info) == CKR_OK)
            pin->keyPath = info.path;
    }
    else
        pin->keyPath = CardPath();
    if (IsRelativePath(key))
        SelectApplication(key);

    // Kept because the first call may change output->length, and the repeated one needs the room
    // again.
    const uint64_t room = output != nullptr ? output->length : 0;
    CK_RV rv = CallCardCrypto(operation, mechanism, key, pin, input, output, word);
    if (rv != CKR_OK && pin->usePinPad && ReaderHasPinPad())
    {
        // The card asked for the PIN again: the PIN pad collects it once.
        pin->verified = 0;
        // If the PIN pad verification fails, its error replaces that of the operation, so the
        // caller learns why there was no second attempt.
        const CK_RV verified = VerifyPin(pin, false);
        if (verified != CKR_OK)
            return verified;
        pin->verified = 1;
        if (output != nullptr && operation != CardCrypto::Encrypt)
            output->length = room;
        rv = CallCardCrypto(operation, mechanism, key, pin, input, output, word);
    }
    if (rv != CKR_OK)
    {
        // Indexed by the value of CardCrypto, so the texts must stand in the order of its
        // enumerators, and a new operation needs its own text here.
        static const char* const kFailures[] = {"Profile - Failed to encrypt", "Profile - Failed to decrypt",
                                                "Profile - Failed to sign", "Profile - Failed to derive key"};
        TraceWrite(kFailures[static_cast<int>(operation)]);
    }
    return rv;
}

CK_RV CProfile::Encrypt(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                        CardSpan* output)
{
    return ForwardCrypto(CardCrypto::Encrypt, mechanism, key, pin, input, output);
}

CK_RV CProfile::Decrypt(CK_MECHANISM_TYPE mechanism, const CardSpan* parameter, CardPath* key, PinRecord* pin,
                        const CardSpan* input, CardSpan* output)
{
    // 0 tells the card that there are no parameters. A null or empty parameter gets this far for
    // any mechanism, OAEP included.
    uint64_t word = 0;
    if (parameter != nullptr && parameter->length != 0)
    {
        // The caller's OAEP parameters reach a card that pads by them; any
        // other parameter is refused rather than decrypted by other padding.
        if (mechanism != CKM_RSA_PKCS_OAEP || parameter->length != sizeof(CK_RSA_PKCS_OAEP_PARAMS) ||
            card == nullptr || !card->TakesOaepParameters())
        {
            TraceWrite("Profile - Mechanism parameter not supported");
            return CKR_MECHANISM_PARAM_INVALID;
        }
        // The word is the address of the caller's structure, not a copy, so the structure must
        // stay valid until the card's Decrypt returns.
        word = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(parameter->data));
    }
    return ForwardCrypto(CardCrypto::Decrypt, mechanism, key, pin, input, output, word);
}

CK_RV CProfile::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                     CardSpan* output)
{
    return ForwardCrypto(CardCrypto::Sign, mechanism, key, pin, input, output);
}

// This version knows no parameters: a non-empty one is refused instead of being dropped, and a
// null or empty one leads to the plain Sign.
CK_RV CProfile::SignWithParameter(CK_MECHANISM_TYPE mechanism, const CardSpan* parameter, CardPath* key,
                                  PinRecord* pin, const CardSpan* input, CardSpan* output)
{
    if (parameter != nullptr && parameter->length != 0)
    {
        TraceWrite("Profile - Mechanism parameter not supported");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    return Sign(mechanism, key, pin, input, output);
}

CK_RV CProfile::DeriveKey(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin,
                          const CardSpan* parameters, CardSpan* output)
{
    // The derivation parameters take the place of the input data in the common path.
    return ForwardCrypto(CardCrypto::Derive, mechanism, key, pin, parameters, output);
}

// ---- Change detection --------------------------------------------------------

bool CProfile::CheckCardChanged(bool force)
{
    // With nothing cached for this card no copy can be stale, so the answer is no change, even
    // with force.
    if (cache == nullptr || !cache->HasCard(cacheId.data, cacheId.length))
        return false;
    bool changed = cache->CheckUpdateCounter(cacheId.data, cacheId.length, CACHE_COUNTER_UNKNOWN);
    // The profile's own counter check runs only when forced or when the cache already reports a
    // change. It can turn the answer to true but never back to false.
    if ((force || changed) && CheckUpdateCounter())
        changed = true;
    return changed;
}

void CProfile::MarkCardUpdated(PinRecord* pin, bool flag)
{
    if (FormatPin(PROFILE_PIN_VERIFY, pin) != CKR_OK)
    {
        TraceWrite("Profile - Failed to format pin");
        return;
    }
    const uint32_t counter = IncrementUpdateCounter(pin, flag);
    // A counter of 0 leaves the one in the cache as it is.
    if (counter != 0 && cache != nullptr)
        cache->SetUpdateCounter(cacheId.data, cacheId.length, counter);
}

// ---- Application label -------------------------------------------------------

char* CProfile::GetApplicationLabel()
{
    // Returns a zero-terminated string from malloc, which the caller releases with free. Null
    // means that there is no label to show: the setting is off, the record or the AID is empty, or
    // the record does not have the expected form.
    if (!ProfileGlobalSettings().labelFromEfDir.load() || efDirRecord.length == 0 ||
        applicationId.length == 0)
        return nullptr;
    const uint8_t* begin = efDirRecord.data;
    const uint8_t* end = begin + efDirRecord.length;
    const uint8_t* aid =
        std::search(begin, end, applicationId.data, applicationId.data + applicationId.length);
    // A match at the very start has no length byte before it, so aid[-1] would lie outside the
    // record.
    if (aid == end || aid == begin)
        return nullptr;
    // The byte before the AID is its length; the element behind it must be
    // the label (tag 50) and lie inside the record.
    const uint64_t aidLength = aid[-1];
    // In the record 61 0F 4F 05 A0 00 00 00 01 50 06 and six characters, the AID starts at offset
    // 4 and its length byte is 5, so the label's tag is expected at 9 and its text at 11. The
    // length comes from the record, so the offset is right even if applicationId is only the first
    // part of the AID stored there.
    const uint64_t labelAt = static_cast<uint64_t>(aid - begin) + aidLength;
    // The first test ensures that both the tag and the length byte lie inside the record before
    // either is read.
    if (labelAt + 2 > efDirRecord.length || begin[labelAt] != 0x50)
        return nullptr;
    const uint64_t labelLength = begin[labelAt + 1];
    // A label that ends exactly with the record is accepted: in the example 9 + 2 + 6 is 17, the
    // record's length.
    if (labelAt + 2 + labelLength > efDirRecord.length)
        return nullptr;
    // One byte more for the terminator, so a label of length 0 gives an empty string and not null.
    char* label = static_cast<char*>(std::malloc(labelLength + 1));
    if (label == nullptr)
        return nullptr;
    std::memcpy(label, begin + labelAt + 2, labelLength);
    label[labelLength] = '\0';
    return label;
}
