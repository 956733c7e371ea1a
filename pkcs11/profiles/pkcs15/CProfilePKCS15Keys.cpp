// Writing keys of the PKCS#15 profile: private keys generated or created on
// the card through the card driver (or stored as a file of their encoding),
// public keys that name the card's key or are stored as a file, key pairs,
// and the deletion, iD and label of keys.  As for the other objects, every
// change goes storage, value, then the directory entry, and a failed step
// undoes the steps before it.
//
// Keys of cards personalised elsewhere often give the application DF
// itself as their path (the DF's key store holds them, the key reference
// names them): such a path is never storage of the key, and deleting the
// key must not touch it.  Only a file of its own below the application is
// given back (IsOwnKeyFile).
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"

#include "der/asn1/CDerKeyPair.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCard.h"
#include "pkcs11/profiles/ProfileFeatures.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

// Removed key records.
constexpr uint64_t kRemovedKey = 3;
// The usage bits a private key keeps in the first KeyUsageFlags octet
// (decrypt, sign, signRecover, unwrap), and a public key (encrypt, wrap,
// verify, verifyRecover).
constexpr uint8_t kPrivateUsageMask = 0x74;
// The two masks are complements (0x74 | 0x8B is 0xFF, 0x74 & 0x8B is 0), so a bit of the first
// octet belongs either to private or to public keys, never to both. A bit moved in one mask has to
// be moved in the other.
constexpr uint8_t kPublicUsageMask = 0x8B;
// The flags a sign-only key of PIN type 2 loses, and what it gains.
constexpr uint64_t kSignOnlyDropped = 0x3C000000;

// A PIN the card refused: writing again with it would only count
// against it.
bool IsPinRefusal(CK_RV rv)
{
    // The callers use this in two ways: WriteNewRecord and DestroyKey leave out the repairing
    // write of a file after a refusal, and DeleteAllKeys stops altogether, where other errors let
    // it go on to the next key.
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED;
}

// The length is compared first, and an empty span ends the test before memcmp, so null data with
// length 0 is allowed on both sides. Two empty spans are equal: an absent iD matches a requested
// iD of length 0.
bool SameSpan(const DerValue& value, const uint8_t* bytes, uint64_t length)
{
    return value.length == length && (length == 0 || std::memcmp(value.data, bytes, length) == 0);
}

// A sign-only key of PIN type 2 is a non-repudiation key.
uint64_t ApplySignOnlyRule(uint64_t flags, uint8_t pinType)
{
    // All three conditions are needed: a key that may also encrypt or wrap keeps its flags, as
    // does a key of another PIN type. Both create methods apply the rule after the storage is made
    // and before the entry is encoded, so the entry and the flags handed back to the caller agree.
    if (pinType == CARD_PIN_USER2 && (flags & kObjectSign) != 0 && (flags & kObjectEncrypt) == 0 &&
        (flags & kObjectWrap) == 0)
        return (flags & ~kSignOnlyDropped) | kObjectNonRepudiation;
    return flags;
}

// The KeyUsageFlags octets of the flags word, the first limited to mask.
uint64_t UsageOctets(uint64_t flags, uint8_t mask, uint8_t* bits)
{
    // The length passed in is the room in bits, so the caller must supply two octets, zeroed, as
    // the second is read below whatever the conversion wrote. With the private mask {0xFF, 0x40}
    // becomes {0x74, 0x40} and gives 2, while {0x24, 0x00} gives 1. The result is never 0, even
    // when no usage bit is left.
    uint64_t length = 2;
    CDerPkcs15::FlagsToKeyUsage(flags, bits, &length);
    bits[0] &= mask;
    return bits[1] != 0 ? 2 : 1;
}

// Returns a reference into the key passed in, so the decoded object must outlive its use; callers
// keep it as a local beside the pointer.
const Pkcs15ObjectValue& ValueOf(const Pkcs15PrivateKeyObject& key)
{
    return key.kind == kPkcs15KeyEc ? key.ec.value : key.rsa.value;
}

const Pkcs15ObjectValue& ValueOf(const Pkcs15PublicKeyObject& key)
{
    return key.kind == kPkcs15KeyEc ? key.ec.value : key.rsa.value;
}

// The encoding of a private key stored as a file: the key pair of the
// template's components (RSA) or curve and point (EC).
CK_RV EncodePrivateKeyValue(uint64_t keyType, const CardKeyRecord& key, std::vector<uint8_t>* encoding)
{
    CDerKeyPair der;
    if (keyType == CKK_RSA)
    {
        // The order here is the order of the encoder's components: entry i goes to kMagnitude + i,
        // so the rows can't be rearranged. The spans point into the key record and copy nothing.
        const std::pair<const uint8_t*, uint64_t> parts[8] = {
            {key.modulus, key.modulusLength},
            {key.publicExponent, key.publicExponentLength},
            {key.privateExponent, key.privateExponentLength},
            {key.primeP, key.primePLength},
            {key.primeQ, key.primeQLength},
            {key.exponentP, key.exponentPLength},
            {key.exponentQ, key.exponentQLength},
            {key.coefficient, key.coefficientLength}};
        for (size_t i = 0; i < 8; ++i)
            der.component[CDerKeyPair::kMagnitude + i] = DerValue{parts[i].first, parts[i].second};
        // Room for the components and their headers, estimated from the modulus: 256 octets give 6
        // * 256 + 64 = 1600, against 256 each for modulus and private exponent and about 128 for
        // each of the five CRT values. The lower bound of 64 keeps some room when the modulus is
        // empty.
        encoding->resize(std::max<uint64_t>(6 * key.modulusLength, 64) + 64);
    }
    else
    {
        if (der.SetEcKey(key.curveOid, key.curveOidLength, key.coordinateSize, key.pointX, key.pointY,
                         key.ecPrivate) != 0)
        {
            TraceWrite("PKCS15 - Failed to encode private key");
            return CKR_FUNCTION_FAILED;
        }
        encoding->resize(1024);
    }
    // Encode takes the room in length and gives back the octets it used.
    uint64_t length = encoding->size();
    const int32_t coded = der.Encode(encoding->data(), &length);
    if (coded != 0)
    {
        TraceWrite("PKCS15 - Failed to encode private key");
        // A failed encoding may have left private components in the buffer. The caller's own wipe
        // is not in place yet at this point, so it has to happen here.
        SecureWipe(encoding->data(), encoding->size());
        return CKR_FUNCTION_FAILED;
    }
    // Cut to the real length, because the caller takes encoding->size() both as the size of the
    // area to allocate and as the number of octets to write. From here on the caller has to wipe
    // the contents.
    encoding->resize(length);
    return CKR_OK;
}

} // namespace

// ---- Lookups --------------------------------------------------------------------------------

bool CProfilePKCS15::IsKeyIdUsed(const ProfileBytes* id, bool privateKeys)
{
    // A key without an id never clashes, so any number of them can be created. An id of length 0
    // is different: it is compared, and equals an empty iD.
    if (id == nullptr)
        return false;
    const uint32_t kind = privateKeys ? PKCS15_KIND_PRIVATE_KEYS : PKCS15_KIND_PUBLIC_KEYS;
    LoadDirectoryFiles(Pkcs15KindBit(kind), nullptr);
    for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
    {
        const Pkcs15Record& record = m_records[kind][i];
        // The first record with a negative entry ends the table. A deleted key keeps its entry and
        // loses only its type, so the scan passes over it and still reaches the keys behind it.
        if (record.entry < 0)
            break;
        if (record.type != kPkcs15KeyRsa)
            continue;
        DerValue iD;
        Pkcs15PrivateKeyObject privateKey;
        Pkcs15PublicKeyObject publicKey;
        if (privateKeys && DecodePrivateKey(i, &privateKey))
            iD = privateKey.key.iD;
        else if (!privateKeys && DecodePublicKey(kind, i, &publicKey))
            iD = publicKey.key.iD;
        else
            continue;
        if (SameSpan(iD, id->data, id->length))
            return true;
    }
    return false;
}

// Decides from the path alone, without asking the card. With the application at 3F00 5015, the
// paths 4401 and 3F00 5015 4401 are files of their own, while 3F00, 3F00 5015 and 3F00 4401 are
// not. CreateKeyOnCard, UndoNewPrivateKey and DestroyKey ask this before they delete anything, so
// a wrong yes here would cost more than the key.
bool CProfilePKCS15::IsOwnKeyFile(const uint8_t* path, uint64_t length)
{
    // A path is a row of two-octet file ids; an empty path or half an id names no file.
    if (path == nullptr || length < 2 || length % 2 != 0)
        return false;
    const uint8_t* app = applicationPath.data;
    const uint64_t appLength = applicationPath.length;
    const uint8_t* fid = path + length - 2;
    if (fid[0] == 0x3F && fid[1] == 0x00)
        return false;
    // Only the last id is compared, so the application DF is recognised in a relative path as well
    // as in a full one.
    if (appLength >= 2 && fid[0] == app[appLength - 2] && fid[1] == app[appLength - 1])
        return false;
    // A single id that is neither the MF nor the application DF is taken as a file inside the
    // application.
    if (length == 2)
        return true;
    // A path from the MF: below the application, never the DF or above.
    if (path[0] == 0x3F && path[1] == 0x00)
        return appLength >= 2 && length > appLength && std::memcmp(path, app, appLength) == 0;
    // What is left is a relative path of several ids, which has no prefix to check against the
    // application path.
    return true;
}

// Tells whether another key entry names the same file. Both directories are searched whatever the
// kind, since the usual partner of a private key is its public key. Only path octets are compared,
// not the reference, because the question is about the file and not about a key in it.
bool CProfilePKCS15::IsPathShared(uint32_t kind, uint64_t index, const CardPath& path) const
{
    for (const uint32_t other : {PKCS15_KIND_PRIVATE_KEYS, PKCS15_KIND_PUBLIC_KEYS})
    {
        for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
        {
            const Pkcs15Record& record = m_records[other][i];
            if (record.entry < 0)
                break;
            // The entry asking is skipped, or each key would share its path with itself. Index i
            // alone is not enough, as the same index in the other directory is another key.
            // Removed records drop out by their type.
            if ((other == kind && i == index) ||
                (record.type != kPkcs15KeyRsa && record.type != kPkcs15KeyEc))
                continue;
            Pkcs15PrivateKeyObject privateKey;
            Pkcs15PublicKeyObject publicKey;
            const Pkcs15ObjectValue* value = nullptr;
            if (other == PKCS15_KIND_PRIVATE_KEYS && DecodePrivateKey(i, &privateKey))
                value = &ValueOf(privateKey);
            else if (other == PKCS15_KIND_PUBLIC_KEYS && DecodePublicKey(other, i, &publicKey))
                value = &ValueOf(publicKey);
            // Only an indirect value has a path; a value held directly in the entry can't share a
            // file.
            if (value != nullptr && value->kind == kPkcs15ValueIndirect &&
                SameSpan(value->reference.path.efidOrPath, path.path, path.length))
                return true;
        }
    }
    return false;
}

// Compares an entry with the path and reference by which a caller names a key. DestroyKey and
// SetKeyField find their target through it, so both have to see the same reference rule.
bool CProfilePKCS15::KeyMatches(uint32_t kind, uint64_t index, const CardPath& path) const
{
    Pkcs15PrivateKeyObject privateKey;
    Pkcs15PublicKeyObject publicKey;
    const Pkcs15ObjectValue* value = nullptr;
    const Pkcs15CommonKeyAttributes* key = nullptr;
    if (kind == PKCS15_KIND_PRIVATE_KEYS && DecodePrivateKey(index, &privateKey))
    {
        value = &ValueOf(privateKey);
        key = &privateKey.key;
    }
    else if (kind != PKCS15_KIND_PRIVATE_KEYS && DecodePublicKey(kind, index, &publicKey))
    {
        value = &ValueOf(publicKey);
        key = &publicKey.key;
    }
    else
        return false;
    DerValue bytes;
    uint64_t reference = 0;
    // The reference is the key reference if the entry has one, else the index of its path, else 0.
    // An entry with index 2 and key reference 5 is matched by reference 5 only. A value that is
    // not indirect leaves the path empty, and such a key can then be named by its key reference
    // alone.
    if (value->kind == kPkcs15ValueIndirect)
    {
        bytes = value->reference.path.efidOrPath;
        reference = value->reference.path.index.present ? value->reference.path.index.value : 0;
    }
    if (key->keyReference.present)
        reference = key->keyReference.value;
    // An entry with neither path nor key reference names nothing. Without this test it would equal
    // an empty path with reference 0 and could be changed or deleted by mistake.
    if (bytes.length == 0 && !key->keyReference.present)
        return false;
    return SameSpan(bytes, path.path, path.length) && reference == path.reference;
}

// ---- Creating keys --------------------------------------------------------------------------

CK_RV CProfilePKCS15::WriteNewRecord(uint32_t kind, uint64_t index, uint64_t entry, uint64_t flags,
                                     uint8_t pinType, const Pkcs15Record& saved, PinRecord* pin)
{
    // The files whose write was refused part way: each may be left half
    // new, and is written again without the object once the record has
    // left it (a refused PIN wrote nothing).
    std::vector<uint64_t> halfWritten;
    // Holds the result of the last attempt, which is also what the caller gets; the repairing
    // writes below do not change it.
    CK_RV rv;
    for (;;)
    {
        // Tries one directory file after another until one takes the new record. Say entry 2 fails
        // with a write error and FindDirectoryFile then offers 4: the record moves to 4, and if
        // that write succeeds, file 2 is written once more without the object.
        rv = WriteDirectoryFile(entry, pin);
        if (rv == CKR_OK)
            break;
        if (!IsPinRefusal(rv))
            halfWritten.push_back(entry);
        const uint64_t failed = entry;
        // The next file must have a higher number than the one that failed, which also guarantees
        // that the loop ends. A failure in entry 0 is final, with no other file tried.
        if (failed == 0 || FindDirectoryFile(kind, flags, pinType, &entry) != CKR_OK || entry <= failed)
            break;
        // The record has to move before the next write, as its entry says which directory file the
        // object belongs to.
        m_records[kind][index].entry = static_cast<int64_t>(entry);
    }
    // Must come before the rewriting below: with the old record back in place, the half written
    // files are written without the failed object.
    if (rv != CKR_OK)
        m_records[kind][index] = saved;
    // Best effort: the results are dropped.
    for (const uint64_t file : halfWritten)
        WriteDirectoryFile(file, pin);
    return rv;
}

// Takes things in the order directory place, area, record slot, key, entry. Up to the allocation a
// failure simply returns; afterwards each failure gives back what was taken so far. The caller's
// flags are changed only on success, but path is filled in along the way, so its contents mean
// nothing after an error.
CK_RV CProfilePKCS15::CreatePrivateKey(uint64_t keyType, const ProfileBytes* label, const ProfileBytes* id,
                                       CardKeyRecord* key, uint64_t* flagsInOut, PinRecord* pin,
                                       CardPath* path)
{
    ForgetArea forget{this};
    uint64_t flags = flagsInOut != nullptr ? *flagsInOut : 0;
    // The checks come before an area is taken, so a refused request has nothing to undo.
    CK_RV rv = CheckNewPrivateKey(keyType, flags, id);
    if (rv != CKR_OK)
        return rv;
    if (key == nullptr || path == nullptr)
        return CKR_FUNCTION_FAILED;
    const uint8_t pinType = pin != nullptr ? pin->pinType : CARD_PIN_USER1;
    uint64_t entry = 0;
    std::vector<uint8_t> authId;
    Pkcs15AuthObject auth;
    rv = FindNewObjectPlace(PKCS15_KIND_PRIVATE_KEYS, flags, pinType,
                            "PKCS15 - Failed to locate a suitable PrKDF", CKR_OK, &entry, &authId, &auth);
    if (rv != CKR_OK)
        return rv;
    // Only a view of authId, which must stay alive and unchanged until the method returns: the
    // allocation, the entry and every undo use it.
    const DerValue authValue{authId.data(), authId.size()};

    // The value: the card's key store for a key made in the card, else the
    // key's encoding written to a file.
    const bool onCard = (flags & PKCS15_SPACE_KEY_ON_CARD) != 0;
    // The size in bits: RSA brings it along, for EC it follows from the coordinate, so 32 octets
    // give 256.
    const uint64_t bits = keyType == CKK_RSA ? key->keySize : key->coordinateSize * 8;
    std::vector<uint8_t> encoding;
    uint64_t areaLength = 0;
    rv = PrivateKeyValue(keyType, *key, flags, bits, &encoding, &areaLength);
    if (rv != CKR_OK)
        return rv;
    struct Wipe
    {
        // Runs on every return below, also the successful one, since the encoding holds the
        // private key in the clear. It is declared after encoding and so destroyed before it,
        // while the vector still exists. For a key in the card the vector is empty.
        std::vector<uint8_t>* bytes;
        ~Wipe() { SecureWipe(bytes->data(), bytes->size()); }
    } wipe{&encoding};

    // Just these two bits steer the area. The same word has to go to the undo calls, so that they
    // look for the area where it was allocated.
    const uint64_t spaceFlags = (flags & PKCS15_SPACE_PRIVATE) | (onCard ? PKCS15_SPACE_KEY_ON_CARD : 0);
    path->size = areaLength;
    rv = AllocateArea(keyType, spaceFlags, authValue, pin, path);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to locate a suitable memory area");
        return rv;
    }
    // A slot is sought only now, so a full table costs an allocation that must be returned. No key
    // exists yet, hence the plain UndoArea and not UndoNewPrivateKey, which would also delete a
    // key file.
    const uint64_t index = FreeRecord(PKCS15_KIND_PRIVATE_KEYS);
    if (index == PKCS15_MAX_RECORDS)
    {
        TraceWrite("PKCS15 - Internal limitation, can't handle more objects");
        UndoArea(spaceFlags, authValue, path, pin, false);
        return CKR_DEVICE_ERROR;
    }
    rv = onCard ? CreateKeyOnCard(key, pinType, pin, path)
                : WriteKeyValue(encoding.data(), encoding.size(), "PKCS15 - Failed to write private key", pin,
                                path);
    if (rv != CKR_OK)
    {
        UndoNewPrivateKey(onCard, spaceFlags, authValue, path, pin);
        return rv;
    }

    // Changes the flags for the encoding, for the directory search in WriteNewRecord and for the
    // caller, but not spaceFlags, which were taken before.
    flags = ApplySignOnlyRule(flags, pinType);
    const uint64_t type = keyType == CKK_RSA ? kPkcs15KeyRsa : kPkcs15KeyEc;
    // Given by the card during CreateKey. Zero stands for no reference, as for a key stored as a
    // file, and makes the entry name the file instead.
    const uint32_t keyReference = onCard ? key->keyReference : 0;
    std::vector<uint8_t> element;
    const bool encoded =
        EncodeNewPrivateKey(type, label, id, flags, authValue, auth.common.accessControlRules.length != 0,
                            pinType, keyReference, bits, *path, &element);
    // Copied before StoreRecord overwrites the slot; WriteNewRecord puts it back if no directory
    // file accepts the entry.
    const Pkcs15Record saved = m_records[PKCS15_KIND_PRIVATE_KEYS][index];
    if (!encoded || StoreRecord(PKCS15_KIND_PRIVATE_KEYS, index, static_cast<int64_t>(entry), type,
                                element.data(), element.size()) != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to encode private key info (%d)", static_cast<int>(index));
        UndoNewPrivateKey(onCard, spaceFlags, authValue, path, pin);
        return CKR_FUNCTION_FAILED;
    }
    rv = WriteNewRecord(PKCS15_KIND_PRIVATE_KEYS, index, entry, flags, pinType, saved, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to update PrKDF (%d)", static_cast<int>(entry));
        UndoNewPrivateKey(onCard, spaceFlags, authValue, path, pin);
        return rv;
    }
    // Handed out only once the entry is written. Together with the path it is what KeyMatches
    // later compares, so the caller can use it to find the key again.
    if (keyReference != 0)
        path->reference = keyReference;
    if (flagsInOut != nullptr)
        *flagsInOut = flags;
    return CKR_OK;
}

// Gives the size of the area and, for a key stored as a file, the octets to put in it. For a key
// in the card encoding stays empty, as there is nothing to write.
CK_RV CProfilePKCS15::PrivateKeyValue(uint64_t keyType, const CardKeyRecord& key, uint64_t flags,
                                      uint64_t bits, std::vector<uint8_t>* encoding, uint64_t* areaLength)
{
    if ((flags & PKCS15_SPACE_KEY_ON_CARD) != 0)
    {
        uint64_t sizes[4] = {};
        // A card that can't tell its sizes is no error: areaLength keeps the 0 set by the caller
        // and the creation goes on.
        if (card->GetKeyFileSizes(bits, sizes, flags) == CKR_OK)
            *areaLength = sizes[0];
        return CKR_OK;
    }
    const CK_RV rv = EncodePrivateKeyValue(keyType, key, encoding);
    if (rv != CKR_OK)
        return rv;
    *areaLength = encoding->size();
    return CKR_OK;
}

// Holds the rules that need nothing but the request and the existing entries. The id is checked
// among private keys only, because the public key of a pair is meant to carry the same one.
CK_RV CProfilePKCS15::CheckNewPrivateKey(uint64_t keyType, uint64_t flags, const ProfileBytes* id)
{
    if (keyType != CKK_RSA && keyType != CKK_EC)
    {
        TraceWrite("PKCS15 - Unsupported key type");
        return CKR_FUNCTION_FAILED;
    }
    if (flags & kObjectExtractable)
    {
        TraceWrite("PKCS15 - Key may not be extractable");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (IsKeyIdUsed(id, true))
    {
        TraceWrite("PKCS15 - Key id already in use");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

// Makes room for the key at the allocated path and lets the card create it. On success the card's
// reference is in key->keyReference; cleaning up after a failure is left to the caller.
CK_RV CProfilePKCS15::CreateKeyOnCard(CardKeyRecord* key, uint8_t pinType, PinRecord* pin, CardPath* path)
{
    CardAccessList access;
    access.access[0] = pinType;
    access.access[1] = 0xFF;
    // A path of at most one file id has no meaning without a current DF, so the application is
    // selected first.
    if (path->length <= 2)
        SelectApplication(path);
    // A file already at this path is removed before the card makes its own. The result is ignored,
    // since normally there may be none. The reference is cleared because the file is meant and not
    // a key in it.
    if (IsOwnKeyFile(path->path, path->length))
    {
        CardPath old = *path;
        old.reference = 0;
        card->DeleteFile(&old, pin);
    }
    // Selected again because the deletion may have changed the current DF, and CreateKey depends
    // on it for a short path.
    if (path->length <= 2)
        SelectApplication(path);
    // A copy, so that the caller's path stays as allocated and still fits the undo.
    CardPath keyPath = *path;
    // Cleared so that a value found afterwards comes from the card and not from an earlier use of
    // the record.
    key->keyReference = 0;
    const CK_RV rv = card->CreateKey(key, &access, pin, &keyPath);
    if (rv != CKR_OK)
        TraceWrite("PKCS15 - Failed to create private key");
    return rv;
}

// Writes an encoded key to its allocated area, for private and public keys alike; failed is the
// text traced on an error. Works on a copy of the path and does not release the area, which is up
// to the caller.
CK_RV CProfilePKCS15::WriteKeyValue(uint8_t* bytes, uint64_t length, const char* failed, PinRecord* pin,
                                    const CardPath* path)
{
    CardSpan data{length, bytes};
    CardPath target = *path;
    const CK_RV rv = WriteObjectData(&target, &data, pin);
    if (rv != CKR_OK)
        TraceWrite("%s", failed);
    return rv;
}

// Takes back a private key after any failure from its creation onwards. It returns nothing, so the
// caller can report the error that led here instead of one from the cleanup.
void CProfilePKCS15::UndoNewPrivateKey(bool onCard, uint64_t spaceFlags, const DerValue& authId,
                                       CardPath* path, PinRecord* pin)
{
    // A key made in the card leaves a file (its public part) that goes
    // again; never the application's DF.
    if (onCard && IsOwnKeyFile(path->path, path->length))
    {
        CardPath file = *path;
        file.reference = 0;
        card->DeleteFile(&file, pin);
    }
    UndoArea(spaceFlags, authId, path, pin, !onCard);
}

// Builds the directory entry in memory, without touching the card. The object only points to
// label, id, authId and the local arrays, so it must be encoded before any of them goes out of
// scope.
bool CProfilePKCS15::EncodeNewPrivateKey(uint64_t type, const ProfileBytes* label, const ProfileBytes* id,
                                         uint64_t flags, const DerValue& authId, bool withRules,
                                         uint8_t pinType, uint32_t keyReference, uint64_t bits,
                                         const CardPath& path, std::vector<uint8_t>* element)
{
    Pkcs15PrivateKeyObject object;
    object.kind = type;
    uint8_t flagsOctet = 0;
    FillNewCommon(label, flags, authId, &flagsOctet, &object.common);
    uint8_t rules[64];
    uint64_t rulesLength = sizeof rules;
    // Access rules are written only if the PIN's own object has some. If they can't be encoded in
    // 64 octets the entry is made without them, and the creation does not fail for it.
    if (withRules && EncodeAccessRules(kAccessRulesPrivateKey, authId, rules, &rulesLength))
        object.common.accessControlRules = DerValue{rules, rulesLength};
    // Any PIN other than the first user PIN gets a user consent of 1. The second number in these
    // braces marks the field as present.
    if (pinType != CARD_PIN_USER1)
        object.common.userConsent = DerSmallInteger{1, 1};
    if (id != nullptr)
        object.key.iD = DerValue{id->data, id->length};
    uint8_t usage[2] = {};
    object.key.usage = DerValue{usage, UsageOctets(flags, kPrivateUsageMask, usage)};
    uint8_t access[1] = {};
    uint64_t accessLength = sizeof access;
    CDerPkcs15::FlagsToKeyAccess(flags, access, &accessLength);
    // Access flags without a bit set are left out of the entry rather than written as an empty
    // field.
    if (accessLength != 0 && access[0] != 0)
        object.key.accessFlags = DerValue{access, accessLength};
    object.key.native = Pkcs15Boolean{1, 1};
    if (keyReference != 0)
        object.key.keyReference = DerSmallInteger{keyReference, 1};
    Pkcs15ObjectValue& value = type == kPkcs15KeyRsa ? object.rsa.value : object.ec.value;
    // The second argument is true for a key stored as a file and false for one the card knows by
    // reference.
    FillNewValue(path, keyReference == 0, &value);
    if (type == kPkcs15KeyRsa)
        object.rsa.modulusLength = DerSmallInteger{bits, 1};
    // An entry can't be longer than a directory file may be; one that does not fit fails in the
    // encoder and returns false.
    element->resize(PKCS15_DIRECTORY_MAX);
    uint64_t length = element->size();
    if (CDerPkcs15::EncodePrivateKeyObject(object, element->data(), &length) != kDerOk)
        return false;
    element->resize(length);
    return true;
}

// Works in two ways. If the card's key has a reference, the entry just names it and no storage is
// taken; otherwise the modulus and exponent are written to a file. The variable stored remembers
// which, so that a later failure gives back only an area made here and never the private key's
// file.
CK_RV CProfilePKCS15::CreatePublicKey(uint64_t keyType, const ProfileBytes* label, const ProfileBytes* id,
                                      CardKeyRecord* key, uint64_t* flagsInOut, PinRecord* pin,
                                      CardPath* path)
{
    ForgetArea forget{this};
    uint64_t flags = flagsInOut != nullptr ? *flagsInOut : 0;
    if (keyType != CKK_RSA)
    {
        TraceWrite("PKCS15 - Unsupported key type");
        return CKR_FUNCTION_FAILED;
    }
    if (IsKeyIdUsed(id, false))
    {
        TraceWrite("PKCS15 - Key id already in use");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (key == nullptr || path == nullptr)
        return CKR_FUNCTION_FAILED;
    const uint8_t pinType = pin != nullptr ? pin->pinType : CARD_PIN_USER1;
    uint64_t entry = 0;
    std::vector<uint8_t> authId;
    Pkcs15AuthObject auth;
    CK_RV rv =
        FindNewObjectPlace(PKCS15_KIND_PUBLIC_KEYS, flags, pinType,
                           "PKCS15 - Failed to locate a suitable PuKDF", CKR_OK, &entry, &authId, &auth);
    if (rv != CKR_OK)
        return rv;
    const DerValue authValue{authId.data(), authId.size()};

    CardPath known = *path;
    // A pair just generated normally brings its reference along and skips the search. A public key
    // created on its own finds its private key through the shared id.
    if (key->keyReference == 0 && id != nullptr)
        TakePrivateKeyReference(*id, key, &known);
    const bool hasReference = key->keyReference != 0;
    const uint64_t spaceFlags = flags & PKCS15_SPACE_PRIVATE;
    bool stored = false;
    if (hasReference)
    {
        // The path only names the card's key here, so it carries no size, and the reference goes
        // to the entry's key reference field instead of the path index.
        path->SetPath(known.path, known.length);
        path->reference = 0;
        path->size = 0;
    }
    else
    {
        // A public key in a file can be read out by its nature, so flags claiming otherwise are
        // dropped before they reach the entry.
        flags &= ~(kObjectSensitive | kObjectAlwaysSensitive | kObjectNeverExtractable);
        flags |= kObjectExtractable;
        // Returns without an undo, as StorePublicKeyFile releases its area itself when the writing
        // fails.
        rv = StorePublicKeyFile(keyType, *key, spaceFlags, authValue, pin, path);
        if (rv != CKR_OK)
            return rv;
        stored = true;
    }
    const uint64_t index = FreeRecord(PKCS15_KIND_PUBLIC_KEYS);
    if (index == PKCS15_MAX_RECORDS)
    {
        TraceWrite("PKCS15 - Internal limitation, can't handle more objects");
        if (stored)
            UndoArea(spaceFlags, authValue, path, pin, true);
        return CKR_DEVICE_ERROR;
    }

    // From here on the steps are those of a private key: encode, keep the old record, store, write
    // the directory, and undo the area if one was made.
    flags = ApplySignOnlyRule(flags, pinType);
    std::vector<uint8_t> element;
    const bool encoded = EncodeNewPublicKey(
        label, id, flags, authValue, auth.common.accessControlRules.length != 0, *key, *path, &element);
    const Pkcs15Record saved = m_records[PKCS15_KIND_PUBLIC_KEYS][index];
    if (!encoded || StoreRecord(PKCS15_KIND_PUBLIC_KEYS, index, static_cast<int64_t>(entry), kPkcs15KeyRsa,
                                element.data(), element.size()) != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to encode public key info (%d)", static_cast<int>(index));
        if (stored)
            UndoArea(spaceFlags, authValue, path, pin, true);
        return CKR_FUNCTION_FAILED;
    }
    rv = WriteNewRecord(PKCS15_KIND_PUBLIC_KEYS, index, entry, flags, pinType, saved, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to update PuKDF (%d)", static_cast<int>(entry));
        if (stored)
            UndoArea(spaceFlags, authValue, path, pin, true);
        return rv;
    }
    if (hasReference)
        path->reference = key->keyReference;
    if (flagsInOut != nullptr)
        *flagsInOut = flags;
    return CKR_OK;
}

// Looks for a private key of the same id and links the public key to it. Without such a key,
// without a reference in its entry, or if the card can't read the public part, keyReference and
// known stay untouched and the caller stores a file instead.
void CProfilePKCS15::TakePrivateKeyReference(const ProfileBytes& id, CardKeyRecord* key, CardPath* known)
{
    uint64_t privateIndex = 0;
    Pkcs15PrivateKeyObject privateKey;
    if (FindPrivateKeyById(id, &privateIndex) != CKR_OK || !DecodePrivateKey(privateIndex, &privateKey) ||
        !privateKey.key.keyReference.present)
        return;
    bool noPath = false;
    CardPath keyPath;
    FillKeyPath(ValueOf(privateKey), privateKey.key.keyReference, &keyPath, &noPath);
    // The card must deliver the public part before the reference is taken over; this also fills in
    // the modulus data that the new entry needs.
    if (card->ReadPublicKey(&keyPath, key) != CKR_OK)
        return;
    key->keyReference = static_cast<uint32_t>(privateKey.key.keyReference.value);
    *known = CardPath();
    // A private key entry without a path of its own leaves known empty, and the public key is then
    // named by the reference alone.
    if (!noPath)
        known->SetPath(keyPath.path, keyPath.length);
}

// Encodes first, because the area is allocated for the exact length. For a modulus of 256 octets
// the buffer has 2 * 256 + 64 = 576, enough for the modulus, an exponent no longer than it, and
// the headers. If the write fails the area is released here.
CK_RV CProfilePKCS15::StorePublicKeyFile(uint64_t keyType, const CardKeyRecord& key, uint64_t spaceFlags,
                                         const DerValue& authId, PinRecord* pin, CardPath* path)
{
    CDerKeyPair der;
    std::vector<uint8_t> encoding(2 * key.modulusLength + 64);
    uint64_t length = encoding.size();
    if (der.SetRsaPublicKey(key.publicExponent, key.publicExponentLength, key.modulus, key.modulusLength,
                            0) != 0 ||
        der.Encode(encoding.data(), &length) != 0)
    {
        TraceWrite("PKCS15 - Failed to encode public key");
        return CKR_FUNCTION_FAILED;
    }
    path->size = length;
    CK_RV rv = AllocateArea(keyType, spaceFlags, authId, pin, path);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to locate a suitable memory area");
        return rv;
    }
    rv = WriteKeyValue(encoding.data(), length, "PKCS15 - Failed to write public key", pin, path);
    if (rv != CKR_OK)
        UndoArea(spaceFlags, authId, path, pin, true);
    return rv;
}

// The counterpart of EncodeNewPrivateKey, with the same rule about lifetimes. Whether the key is
// named by reference or by file follows from key.keyReference, so the caller must have settled
// that before.
bool CProfilePKCS15::EncodeNewPublicKey(const ProfileBytes* label, const ProfileBytes* id, uint64_t flags,
                                        const DerValue& authId, bool withRules, const CardKeyRecord& key,
                                        const CardPath& path, std::vector<uint8_t>* element)
{
    const bool hasReference = key.keyReference != 0;
    Pkcs15PublicKeyObject object;
    object.kind = kPkcs15KeyRsa;
    uint8_t flagsOctet = 0;
    FillNewCommon(label, flags, authId, &flagsOctet, &object.common);
    uint8_t rules[64];
    uint64_t rulesLength = sizeof rules;
    if (withRules && EncodeAccessRules(kAccessRulesPublicKey, authId, rules, &rulesLength))
        object.common.accessControlRules = DerValue{rules, rulesLength};
    if (id != nullptr)
        object.key.iD = DerValue{id->data, id->length};
    uint8_t usage[2] = {};
    object.key.usage = DerValue{usage, UsageOctets(flags, kPublicUsageMask, usage)};
    uint8_t access[1] = {};
    uint64_t accessLength = sizeof access;
    CDerPkcs15::FlagsToKeyAccess(flags, access, &accessLength);
    if (accessLength != 0 && access[0] != 0)
        object.key.accessFlags = DerValue{access, accessLength};
    // The condition reads as (hasReference || generateOnCard) ? 1 : 0, since || binds tighter than
    // the question mark.
    object.key.native = Pkcs15Boolean{hasReference || key.generateOnCard ? 1u : 0u, 1};
    if (hasReference)
        object.key.keyReference = DerSmallInteger{key.keyReference, 1};
    FillNewValue(path, !hasReference, &object.rsa.value);
    // The stated size wins; if it is 0 the size follows from the modulus, 256 octets giving 2048
    // bits.
    object.rsa.modulusLength = DerSmallInteger{key.keySize != 0 ? key.keySize : key.modulusLength * 8, 1};
    element->resize(PKCS15_DIRECTORY_MAX);
    uint64_t length = element->size();
    if (CDerPkcs15::EncodePublicKeyObject(object, element->data(), &length) != kDerOk)
        return false;
    element->resize(length);
    return true;
}

// Creates the private key first, then a public entry that points to it. The key record links the
// two calls: CreateKey leaves the reference in it, and CreatePublicKey picks it up from there.
CK_RV CProfilePKCS15::GenerateKeyPair(uint64_t keyType, const ProfileBytes* id,
                                      const ProfileBytes* publicLabel, const ProfileBytes* privateLabel,
                                      uint64_t publicFlags, uint64_t privateFlags, PinRecord* pin,
                                      CardKeyRecord* key, CardPath* publicPath, CardPath* privatePath)
{
    if (key == nullptr || publicPath == nullptr || privatePath == nullptr)
        return CKR_FUNCTION_FAILED;
    // This does not choose the key store: CreatePrivateKey looks for PKCS15_SPACE_KEY_ON_CARD in
    // privateFlags, which the caller has to set.
    key->generateOnCard = 1;
    privateFlags |= kObjectLocal;
    CK_RV rv = CreatePrivateKey(keyType, privateLabel, id, key, &privateFlags, pin, privatePath);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to generate private key");
        return rv;
    }
    // The public key names the key the card made: the private key's path.
    *publicPath = *privatePath;
    // The reference travels in key->keyReference, so the path itself is reduced to the file.
    publicPath->reference = 0;
    publicPath->size = 0;
    // A failure here does not fail the call, as the private key exists and is usable. The caller
    // then gets the private key's path, with its reference, as the public one.
    if (CreatePublicKey(keyType, publicLabel, id, key, &publicFlags, pin, publicPath) != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to create public key");
        *publicPath = *privatePath;
    }
    return CKR_OK;
}

// ---- Deleting keys --------------------------------------------------------------------------

CK_RV CProfilePKCS15::DestroyKey(uint32_t kind, CardPath* path, PinRecord* pin)
{
    const bool privateKeys = kind == PKCS15_KIND_PRIVATE_KEYS;
    // Both directories are needed even to delete one key: IsPathShared searches private and public
    // entries, and a partner not loaded would let a shared file be deleted.
    LoadDirectoryFiles(Pkcs15KindBit(PKCS15_KIND_PRIVATE_KEYS) | Pkcs15KindBit(PKCS15_KIND_PUBLIC_KEYS), pin);
    for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
    {
        Pkcs15Record& record = m_records[kind][i];
        if (record.entry < 0)
            break;
        // EC keys are handled for the private kind only, in line with CreatePublicKey, which makes
        // RSA entries alone.
        if (record.type != kPkcs15KeyRsa && !(privateKeys && record.type == kPkcs15KeyEc))
            continue;
        if (!KeyMatches(kind, i, *path))
            continue;
        Pkcs15PrivateKeyObject privateKey;
        Pkcs15PublicKeyObject publicKey;
        Pkcs15CommonObjectAttributes common;
        Pkcs15CommonKeyAttributes attributes;
        Pkcs15ObjectValue value;
        uint64_t modulusBits = 0;
        if (privateKeys && DecodePrivateKey(i, &privateKey))
        {
            common = privateKey.common;
            attributes = privateKey.key;
            value = ValueOf(privateKey);
            modulusBits = privateKey.kind == kPkcs15KeyRsa ? privateKey.rsa.modulusLength.value : 0;
        }
        else if (!privateKeys && DecodePublicKey(kind, i, &publicKey))
        {
            common = publicKey.common;
            attributes = publicKey.key;
            value = ValueOf(publicKey);
        }
        else
            continue;
        const Pkcs15Path& p = value.reference.path;
        // Tells the caller how large the key was. If an RSA private key's path has neither length
        // nor index, the size is derived from the modulus, rounded up: 2048 bits give (2048 + 7) /
        // 8 = 256.
        path->size = p.length.present ? p.length.value : 0;
        if (privateKeys && !p.length.present && !p.index.present && modulusBits != 0)
            path->size = (modulusBits + 7) / 8;
        // The storage that goes with the key: its own file or area, never
        // the application DF whose key store holds a key by reference.
        CardPath area;
        // Cut to the room a CardPath has. A key without a path gives an empty area, which
        // IsOwnKeyFile refuses, so nothing is released for it.
        area.SetPath(p.efidOrPath.data, std::min<uint64_t>(p.efidOrPath.length, CARD_PATH_INLINE));
        area.reference = p.index.present ? p.index.value : 0;
        area.size = p.length.present ? p.length.value : 0;
        // A pair made in the card shares its file (the public part): it goes
        // with the last of the two entries.
        const bool release = IsOwnKeyFile(area.path, area.length) && !IsPathShared(kind, i, area);
        // A copy of its own, because the decoded object only gives a span and the id is still
        // needed after the directory has been written.
        std::vector<uint8_t> authId(common.authId.data, common.authId.data + common.authId.length);
        uint64_t flags = 0;
        // Rebuilds the space flags used at creation from the entry: the private bit from the
        // object flags, the key store bit from the presence of a key reference. ReleaseArea needs
        // them to find the right kind of area.
        CDerPkcs15::ObjectFlagsToFlags(common.flags, &flags);
        flags &= PKCS15_SPACE_PRIVATE;
        if (attributes.keyReference.present)
            flags |= PKCS15_SPACE_KEY_ON_CARD;
        // Kept to bring the record back if the directory or the storage can't be changed.
        const uint64_t previous = record.type;
        const uint64_t entry = static_cast<uint64_t>(record.entry);
        // The entry goes first, then the storage, as for the other objects.
        record.type = kRemovedKey;
        CK_RV rv = WriteDirectoryFile(entry, pin);
        if (rv != CKR_OK)
        {
            // The key is still there, so its record becomes valid again. The file may be half
            // written and is written once more with the key in it, except after a refused PIN.
            record.type = previous;
            TraceWrite("PKCS15 - Failed to update PrKDF (ODF entry %d)", static_cast<int>(entry));
            if (!IsPinRefusal(rv))
                WriteDirectoryFile(entry, pin);
            return rv;
        }
        // Keeping the storage counts as success: rv is still CKR_OK from the directory write, and
        // only the entry disappears.
        if (release)
            rv = ReleaseArea(flags, DerValue{authId.data(), authId.size()}, &area, pin);
        else
            TraceWrite("PKCS15 - Key kept in the application's key store");
        if (rv != CKR_OK)
        {
            // The storage could not be given back, so the entry returns to the directory;
            // otherwise the area would stay occupied with nothing naming it.
            record.type = previous;
            TraceWrite(privateKeys ? "PKCS15 - Failed to release private key area"
                                   : "PKCS15 - Failed to release public key area");
            WriteDirectoryFile(entry, pin);
            return rv;
        }
        // Only the type is cleared. The entry stays, because a negative one would end the scans
        // here and hide the records that follow.
        record.type = 0;
        return CKR_OK;
    }
    TraceWrite(privateKeys ? "PKCS15 - Private key not found, so assume success"
                           : "PKCS15 - Public key not found, so assume success");
    // A key that isn't there counts as deleted, except during a reset, where the caller is told
    // that nothing was found.
    return resetting ? CKR_FUNCTION_FAILED : CKR_OK;
}

CK_RV CProfilePKCS15::DestroyPrivateKey(CardPath* path, PinRecord* pin)
{
    return DestroyKey(PKCS15_KIND_PRIVATE_KEYS, path, pin);
}

CK_RV CProfilePKCS15::DestroyPublicKey(CardPath* path, PinRecord* pin)
{
    return DestroyKey(PKCS15_KIND_PUBLIC_KEYS, path, pin);
}

// Goes through the private keys and then the public ones, loading one key at a time and deleting
// it by its path. Errors other than a refused PIN are only traced, so CKR_OK does not prove that
// all keys are gone.
CK_RV CProfilePKCS15::DeleteAllKeys(PinRecord* pin)
{
    uint64_t counter = 0;
    // Limits the loop. DestroyKey answers CKR_OK even for a key it does not find; the counter then
    // steps back all the same, and the same key could come up again without end.
    for (int guard = 0; guard < 2 * static_cast<int>(PKCS15_MAX_RECORDS); ++guard)
    {
        uint64_t type = 0, flags = 0;
        CardPath path;
        ProfileBytes id, label;
        if (LoadPrivateKeys(&type, &path, &id, &label, &flags, &counter, pin) != CKR_OK)
            break;
        TraceWrite("PKCS15 - Delete private key '%.*s'", static_cast<int>(label.length),
                   reinterpret_cast<const char*>(label.data));
        const CK_RV destroyed = DestroyPrivateKey(&path, pin);
        // The counter is the position at which loading resumes. A deleted key no longer counts, so
        // it steps back by one, or the next key would be missed; after a failure it stays, and the
        // key is passed over.
        if (destroyed == CKR_OK)
            --counter;
        else
            TraceWrite("PKCS15 - Failed to delete private key");
        // Each further deletion would present the refused PIN again, so the whole run ends here,
        // the public keys included.
        if (IsPinRefusal(destroyed))
            return destroyed;
    }
    counter = 0;
    for (int guard = 0; guard < 2 * static_cast<int>(PKCS15_MAX_RECORDS); ++guard)
    {
        uint64_t type = 0, flags = 0;
        CardPath path;
        ProfileBytes id, label;
        if (LoadPublicKeys(&type, &path, &id, &label, &flags, &counter) != CKR_OK)
            break;
        TraceWrite("PKCS15 - Delete public key '%.*s'", static_cast<int>(label.length),
                   reinterpret_cast<const char*>(label.data));
        const CK_RV destroyed = DestroyPublicKey(&path, pin);
        if (destroyed == CKR_OK)
            --counter;
        else
            TraceWrite("PKCS15 - Failed to delete public key");
        if (IsPinRefusal(destroyed))
            return destroyed;
    }
    return CKR_OK;
}

// ---- Changing keys --------------------------------------------------------------------------

CK_RV CProfilePKCS15::SetKeyField(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                                  bool label, PinRecord* pin)
{
    const uint32_t kind = objectClass == CKO_PRIVATE_KEY ? PKCS15_KIND_PRIVATE_KEYS : PKCS15_KIND_PUBLIC_KEYS;
    const uint8_t pinType = pin != nullptr ? pin->pinType : CARD_PIN_USER1;
    // A null value becomes an empty span, which sets the label or iD to empty.
    const DerValue wanted{value != nullptr ? value->data : nullptr, value != nullptr ? value->length : 0};
    LoadDirectoryFiles(Pkcs15KindBit(kind), pin);
    std::vector<uint8_t> element(PKCS15_DIRECTORY_MAX);
    for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
    {
        const Pkcs15Record& record = m_records[kind][i];
        if (record.entry < 0)
            break;
        if ((record.type != kPkcs15KeyRsa && record.type != kPkcs15KeyEc) || !KeyMatches(kind, i, *path))
            continue;
        // True when the key holds the value already; else it is set.
        const auto holds = [&](auto& key)
        {
            // One lambda serves both key types and both fields, as label and iD have the same
            // place in either object. The new value is not copied: the caller's octets must stay
            // valid until the encoding below.
            DerValue& field = label ? key.common.label : key.key.iD;
            if (SameSpan(field, wanted.data, wanted.length))
                return true;
            field = wanted;
            return false;
        };
        uint64_t length = element.size();
        int32_t coded = kDerFailed;
        if (kind == PKCS15_KIND_PRIVATE_KEYS)
        {
            Pkcs15PrivateKeyObject key;
            // An entry under another PIN is passed over, not reported. If no other entry matches,
            // the search ends below with CKR_ATTRIBUTE_READ_ONLY.
            if (!DecodePrivateKey(i, &key) ||
                !IsProtectedByPin(key.common.authId, &key.common.accessControlRules, pinType))
                continue;
            // Nothing to change, so the card is spared a write.
            if (holds(key))
                return CKR_OK;
            coded = CDerPkcs15::EncodePrivateKeyObject(key, element.data(), &length);
        }
        else
        {
            Pkcs15PublicKeyObject key;
            if (!DecodePublicKey(kind, i, &key) ||
                !IsProtectedByPin(key.common.authId, &key.common.accessControlRules, pinType))
                continue;
            if (holds(key))
                return CKR_OK;
            coded = CDerPkcs15::EncodePublicKeyObject(key, element.data(), &length);
        }
        if (coded != kDerOk)
            return CKR_FUNCTION_FAILED;
        // The first entry that matches decides; its result is returned without looking further.
        return ReplaceRecord(kind, i, element.data(), length, pin);
    }
    TraceWrite("PKCS15 - Object not found");
    return CKR_ATTRIBUTE_READ_ONLY;
}

// Keys go through SetKeyField, which SetId asks for the iD by passing false for label.
// Certificates are searched here in their three directories, and any other class ends as not
// found.
CK_RV CProfilePKCS15::SetId(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                            PinRecord* pin)
{
    if (objectClass == CKO_PRIVATE_KEY || objectClass == CKO_PUBLIC_KEY)
        return SetKeyField(objectClass, path, value, false, pin);
    const uint8_t pinType = pin != nullptr ? pin->pinType : CARD_PIN_USER1;
    const DerValue iD{value != nullptr ? value->data : nullptr, value != nullptr ? value->length : 0};
    std::vector<uint8_t> element(PKCS15_DIRECTORY_MAX);
    if (objectClass == CKO_CERTIFICATE)
    {
        const uint32_t kinds[] = {PKCS15_KIND_CERTIFICATES, PKCS15_KIND_USEFUL_CERTIFICATES,
                                  PKCS15_KIND_TRUSTED_CERTIFICATES};
        LoadDirectoryFiles(Pkcs15KindBit(kinds[0]) | Pkcs15KindBit(kinds[1]) | Pkcs15KindBit(kinds[2]), pin);
        for (const uint32_t kind : kinds)
        {
            for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
            {
                if (m_records[kind][i].entry < 0)
                    break;
                Pkcs15CertificateObject certificate;
                if (m_records[kind][i].type != kPkcs15CertificateX509 ||
                    !DecodeCertificate(kind, i, &certificate) ||
                    certificate.value.kind != kPkcs15ValueIndirect)
                    continue;
                const Pkcs15Path& p = certificate.value.reference.path;
                const uint64_t index = p.index.present ? p.index.value : 0;
                // The same idea as KeyMatches, but a certificate has no key reference: only path
                // and index name it, and an empty path never matches. The PIN must also be the one
                // that protects the entry.
                if (path->length == 0 || !SameSpan(p.efidOrPath, path->path, path->length) ||
                    index != path->reference ||
                    !IsProtectedByPin(certificate.common.authId, &certificate.common.accessControlRules,
                                      pinType))
                    continue;
                if (SameSpan(certificate.certificate.iD, iD.data, iD.length))
                    return CKR_OK;
                // Points at the caller's octets, which the encoding right below reads.
                certificate.certificate.iD = iD;
                uint64_t length = element.size();
                if (CDerPkcs15::EncodeCertificateObject(certificate, element.data(), &length) != kDerOk)
                    return CKR_FUNCTION_FAILED;
                return ReplaceRecord(kind, i, element.data(), length, pin);
            }
        }
    }
    TraceWrite("PKCS15 - Object not found");
    return CKR_ATTRIBUTE_READ_ONLY;
}
