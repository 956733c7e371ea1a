/*
 * Finds certificate and key objects on PKCS#11 tokens by searching with attribute templates
 * through the shared client. A certificate is located by its DER value, first on one slot and then
 * by walking the slot list with the preferred slot in front; its key objects follow from the
 * CKA_ID they share with it. The signer search builds on both and falls back to a key made from
 * the certificate itself. CHelperSession closes a session when it leaves scope unless HandOver
 * passes the handle to the caller, while Borrow wraps a session that stays the caller's. The
 * remaining helpers read or compare attributes of objects already found.
 */
#include "client/CertificateLookup.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/PublicKeys.h"
#include "client/SlotHelpers.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/Encoding.h"
#include "foundation/util/StringUtil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// Bytes of CKA_ID held on the stack. FindKeyForCertificate fails for a certificate whose id is
// longer, because the attribute read then does not return CKR_OK.
constexpr CK_ULONG kIdRoom = 64;

struct SlotList
{
    // The array from HelperPkcs11GetSlotList becomes the property of the list, so the early
    // returns inside the slot loops need no cleanup.
    SlotList()
    {
        CK_SLOT_ID* ids = nullptr;
        count = HelperPkcs11GetSlotList(true, &ids);
        slots.reset(ids);
    }
    std::unique_ptr<CK_SLOT_ID[]> slots;
    CK_ULONG count = 0;
};

// The preferred slot, when it is in the list, moves to the front.
void PreferSlot(SlotList& list, const CK_SLOT_ID* preferred)
{
    if (!preferred)
        return;
    // Starts at 1 because a match at 0 is already in front. This is a swap and not a rotation:
    // with 7 preferred, {3, 5, 7} becomes {7, 5, 3}.
    for (CK_ULONG i = 1; i < list.count; ++i)
        if (list.slots[i] == *preferred)
            std::swap(list.slots[0], list.slots[i]);
}

// The token certificate objects with this value in the session; at most
// max of them.
CK_ULONG FindByValue(CHelperSession& session, const uint8_t* der, uint64_t length, CK_OBJECT_HANDLE* found,
                     CK_ULONG max)
{
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    // CK_ATTRIBUTE takes a non-const pointer although a search template is only read, hence the
    // const_cast. CKA_TOKEN keeps session objects with the same value out of the result.
    CK_ATTRIBUTE match[] = {
        {CKA_CLASS, &certificateClass, sizeof certificateClass},
        {CKA_VALUE, const_cast<uint8_t*>(der), static_cast<CK_ULONG>(length)},
        {CKA_TOKEN, &yes, sizeof yes},
    };
    return session.FindObjects(match, 3, found, max);
}

// The key of the class with the id, searched in the session.
bool FindKeyIn(CHelperSession& session, const uint8_t* id, CK_ULONG idLength, CK_BBOOL token, bool isPrivate,
               CK_OBJECT_HANDLE* key)
{
    CK_OBJECT_CLASS keyClass = isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    CK_ATTRIBUTE match[] = {
        {CKA_ID, const_cast<uint8_t*>(id), idLength},
        {CKA_TOKEN, &token, sizeof token},
        {CKA_CLASS, &keyClass, sizeof keyClass},
    };
    // Room for two handles, though one is wanted: a second match makes the count 2 and the search
    // fails, where room for one would hide that the id is ambiguous.
    CK_OBJECT_HANDLE found[2] = {};
    if (session.FindObjects(match, 3, found, 2) != 1)
        return false;
    if (key)
        *key = found[0];
    return true;
}

} // namespace

bool HelperPkcs11FindCertificateOnSlot(const uint8_t* der, uint64_t length, CK_SLOT_ID slot,
                                       CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object)
{
    if (session)
        *session = 0;
    if (!der || length == 0)
        return false;
    // Closes the session on each return below except after HandOver, which is called last, once
    // nothing can fail any more. A caller that passes no session still gets the object handle.
    CHelperSession opened(slot);
    CK_OBJECT_HANDLE found[2] = {};
    if (!opened.IsOpen() || FindByValue(opened, der, length, found, 2) != 1)
        return false;
    if (object)
        *object = found[0];
    if (session)
        *session = opened.HandOver();
    return true;
}

bool HelperPkcs11FindCertificateAnySlot(const uint8_t* der, uint64_t length, CK_SLOT_ID* preferred,
                                        CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object)
{
    if (session)
        *session = 0;
    SlotList list;
    PreferSlot(list, preferred);
    // The slot order is fixed before the loop, so writing the slot found back into preferred
    // cannot disturb the walk. A slot that fails leaves *session at 0 for the next try.
    for (CK_ULONG i = 0; i < list.count; ++i)
        if (HelperPkcs11FindCertificateOnSlot(der, length, list.slots[i], session, object))
        {
            if (preferred)
                *preferred = list.slots[i];
            return true;
        }
    return false;
}

bool HelperPkcs11FindCertificate(CK_SLOT_ID slot, const uint8_t* der, uint64_t length)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    if (!p11.IsBound() && p11.C_Initialize(nullptr) != CKR_OK)
        return false;
    // Slot 0 stands for any slot here, so a token whose slot number really is 0 is reached only
    // through the search over all of them. With no session argument the single-slot search closes
    // its own session.
    if (slot != 0)
        return HelperPkcs11FindCertificateOnSlot(der, length, slot, nullptr, nullptr);
    CK_SESSION_HANDLE session = 0;
    if (!HelperPkcs11FindCertificateAnySlot(der, length, nullptr, &session, nullptr))
        return false;
    p11.C_CloseSession(session);
    return true;
}

bool HelperPkcs11FindKeyForCertificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate,
                                       bool isPrivate, CK_OBJECT_HANDLE* key)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    uint8_t id[kIdRoom];
    CK_BBOOL token = CK_FALSE;
    CK_ATTRIBUTE read[] = {
        {CKA_ID, id, sizeof id},
        {CKA_TOKEN, &token, sizeof token},
    };
    // On success ulValueLen is cut from the buffer size to the real length of the id, and that
    // length goes into the key search. Both attributes must be readable, or the call fails.
    if (p11.C_GetAttributeValue(session, certificate, read, 2) != CKR_OK)
        return false;
    if (!token)
    {
        CHelperSession same(session, CHelperSession::Borrow{});
        return FindKeyIn(same, id, read[0].ulValueLen, token, isPrivate, key);
    }
    // Token keys are searched in a session of their own, so that a search
    // the caller keeps in its session is not disturbed.
    CK_SESSION_INFO info = {};
    if (p11.C_GetSessionInfo(session, &info) != CKR_OK)
        return false;
    // The key handle stays usable after this session closes, since PKCS#11 handles of token
    // objects are not bound to the session that found them. The slot comes from the caller's
    // session, so the same token is searched.
    CHelperSession own(info.slotID);
    return own.IsOpen() && FindKeyIn(own, id, read[0].ulValueLen, token, isPrivate, key);
}

// Unlike the single-slot search, this one accepts the first certificate object with the value even
// when the token holds several. A token with the certificate but without exactly one matching
// public key is passed over and the walk goes on.
bool HelperPkcs11FindCertificateSession(const uint8_t* der, uint64_t length, void*, CK_SLOT_ID* slot,
                                        CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* publicKey)
{
    if (session)
        *session = 0;
    if (!der || length == 0 || !session)
        return false;
    SlotList list;
    PreferSlot(list, slot);
    for (CK_ULONG i = 0; i < list.count; ++i)
    {
        CHelperSession opened(list.slots[i]);
        CK_OBJECT_HANDLE found = 0;
        if (!opened.IsOpen() || FindByValue(opened, der, length, &found, 1) != 1)
            continue;
        // Written before the key is looked up, so after a false return the slot can name the last
        // token that held the certificate without its public key. HelperPkcs11FindSignerSession
        // then starts its fallback search from that slot.
        if (slot)
            *slot = list.slots[i];
        if (HelperPkcs11FindKeyForCertificate(opened.Handle(), found, false, publicKey))
        {
            *session = opened.HandOver();
            return true;
        }
    }
    return false;
}

bool HelperPkcs11FindSignerSession(const uint8_t* der, uint64_t length, CK_SLOT_ID* slot,
                                   CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* certificate,
                                   CK_OBJECT_HANDLE* publicKey)
{
    if (session)
        *session = 0;
    if (!der || length == 0 || !session)
        return false;
    CK_OBJECT_HANDLE found = 0;
    CK_OBJECT_HANDLE key = 0;
    if (HelperPkcs11FindCertificateSession(der, length, nullptr, slot, session, &key))
    {
        // The first search yields only the key, so the certificate handle is looked up again in
        // the session it returned. Borrow leaves closing to the explicit call below, as the caller
        // is to receive this session on success.
        CHelperSession same(*session, CHelperSession::Borrow{});
        if (FindByValue(same, der, length, &found, 1) != 1)
        {
            WrapperPkcs11().C_CloseSession(*session);
            *session = 0;
            return false;
        }
    }
    else
    {
        // No token holding the certificate has its public-key object: the
        // key is the certificate's own, made in the session.
        CK_SLOT_ID where = slot ? *slot : 0;
        // A local slot is used so that the search can run, and report where it ended, even when
        // the caller passed no slot. Here the value must match exactly one certificate object on a
        // token.
        if (!HelperPkcs11FindCertificateAnySlot(der, length, &where, session, &found))
            return false;
        if (!HelperPkcs11PublicKeyFromCertificate(der, length, true, *session, &key))
        {
            // The caller closes a session only after a true result, so a failure has to close it
            // here and reset the handle to 0.
            WrapperPkcs11().C_CloseSession(*session);
            *session = 0;
            return false;
        }
        if (slot)
            *slot = where;
    }
    if (certificate)
        *certificate = found;
    if (publicKey)
        *publicKey = key;
    return true;
}

bool HelperPkcs11HasKeyPair(CK_SLOT_ID* slot, const uint8_t* der, uint64_t length)
{
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    if (!HelperPkcs11FindCertificateSession(der, length, nullptr, slot, &session, &key))
        return false;
    // The open session was only the proof that certificate and public key are on one token. A
    // private key is not looked for.
    WrapperPkcs11().C_CloseSession(session);
    return true;
}

bool HelperPkcs11GetCertificateKeyUsageById(CK_SLOT_ID slot, const uint8_t* id, CK_ULONG idLength,
                                            uint8_t* keyUsage)
{
    if (keyUsage)
        *keyUsage = 0;
    CHelperSession session(slot);
    if (!session.IsOpen() || !id)
        return false;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE match[] = {
        {CKA_CLASS, &certificateClass, sizeof certificateClass},
        {CKA_ID, const_cast<uint8_t*>(id), idLength},
        {CKA_TOKEN, &yes, sizeof yes},
    };
    // Room for one handle makes this the first certificate with the id; further ones go unnoticed.
    CK_OBJECT_HANDLE found = 0;
    if (session.FindObjects(match, 3, &found, 1) != 1)
        return false;
    std::vector<uint8_t> value;
    if (session.ReadAttribute(found, CKA_VALUE, &value) != CKR_OK)
        return false;
    uint8_t usage = 0;
    const bool has = CertificateGetKeyUsage(value.data(), value.size(), &usage);
    if (keyUsage)
        *keyUsage = has ? usage : 0;
    return has;
}

bool HelperPkcs11GetKeyType(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_KEY_TYPE* type)
{
    // Read into a local first, so the caller's value stays untouched when the read fails.
    CK_KEY_TYPE read = 0;
    CK_ATTRIBUTE attribute = {CKA_KEY_TYPE, &read, sizeof read};
    if (WrapperPkcs11().C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK)
        return false;
    if (type)
        *type = read;
    return true;
}

bool HelperPkcs11FindPrivateKeyById(CK_SESSION_HANDLE session, const char* idText, void*,
                                    CK_OBJECT_HANDLE* key)
{
    if (!idText)
        return false;
    const size_t textLength = std::strlen(idText);
    uint8_t id[kIdRoom];
    int64_t idLength = -1;
    // "0x4142" has length 6 and decodes to the two bytes 41 42. "0x414" has an odd length and "0x"
    // is too short, so both are used as plain text, as is a prefix with a capital X.
    if (textLength >= 3 && textLength % 2 == 0 && idText[0] == '0' && idText[1] == 'x')
        idLength = HexDecodeStrict(idText + 2, textLength - 2, id, sizeof id);
    if (idLength < 0)
    {
        idLength = static_cast<int64_t>(std::min<size_t>(textLength, sizeof id));
        std::memcpy(id, idText, static_cast<size_t>(idLength));
    }
    // Unlike HelperPkcs11FindKeyForCertificate, this searches in the caller's own session, so no
    // other object search may be active in it.
    CHelperSession same(session, CHelperSession::Borrow{});
    return FindKeyIn(same, id, static_cast<CK_ULONG>(idLength), CK_TRUE, true, key);
}

bool HelperPkcs11MatchKeySpec(void*, const char* label, int keySpec)
{
    // An object without a label fits either key kind.
    if (!label)
        return true;
    if (StrCompareNoCase(label, "Key Exchange") == 0)
        return keySpec == 1;
    if (StrCompareNoCase(label, "Signature") == 0)
        return keySpec == 2;
    return true;
}

bool HelperPkcs11MatchContainer(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const char* container,
                                int keySpec)
{
    if (!container)
        return false;
    char* name = nullptr;
    AnsiToUtf8(container, &name);
    if (!name)
        return false;
    const std::string text(name);
    std::free(name);
    CWrapperPkcs11& p11 = WrapperPkcs11();
    // The first call, with a null buffer, asks only for the length of the id. For the container
    // "abc" just 3 bytes ("abc") or 5 bytes ("abc>2") can match, so other keys are rejected before
    // their values are read.
    CK_ATTRIBUTE size = {CKA_ID, nullptr, 0};
    if (p11.C_GetAttributeValue(session, key, &size, 1) != CKR_OK ||
        (size.ulValueLen != text.size() && size.ulValueLen != text.size() + 2))
        return false;
    // The extra byte keeps the buffer non-empty even for an id of length 0.
    std::vector<uint8_t> id(size.ulValueLen + 1);
    char label[256] = {};
    CK_ATTRIBUTE read[] = {
        {CKA_ID, id.data(), size.ulValueLen},
        {CKA_LABEL, label, sizeof label - 1},
    };
    // The length is compared again because the object may have changed between the two reads. A
    // label of more than 255 bytes fails the read and so counts as no match.
    if (p11.C_GetAttributeValue(session, key, read, 2) != CKR_OK || read[0].ulValueLen != size.ulValueLen ||
        std::memcmp(id.data(), text.data(), text.size()) != 0)
        return false;
    if (read[0].ulValueLen == text.size())
    {
        // CKA_LABEL comes without a terminating zero, which the text comparison needs.
        label[std::min<CK_ULONG>(read[1].ulValueLen, sizeof label - 1)] = 0;
        return HelperPkcs11MatchKeySpec(nullptr, label, keySpec);
    }
    // The length is text.size() + 2 here, so both indexes are inside the id. The label plays no
    // part in this form.
    return id[text.size()] == '>' && id[text.size() + 1] == '0' + keySpec;
}

bool HelperPkcs11SameCertificateValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate,
                                      CCertificate* record)
{
    if (!record)
        return false;
    CHelperSession same(session, CHelperSession::Borrow{});
    std::vector<uint8_t> value;
    if (same.ReadAttribute(certificate, CKA_VALUE, &value) != CKR_OK)
        return false;
    CDerCert cert;
    if (!CertificateDecode(cert, value.data(), value.size()))
        return false;
    const DerValue& mine = cert.PublicKeyInfo();
    const DerValue& theirs = record->cert.PublicKeyInfo();
    // An empty key never matches, so two certificates without a readable key are not taken for the
    // same. Only the keys are compared: a renewed certificate that keeps its key still matches.
    return mine.length != 0 && mine.length == theirs.length &&
           std::memcmp(mine.data, theirs.data, mine.length) == 0;
}
