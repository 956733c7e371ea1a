/*
 * Moves public keys between key objects, certificates and DER. Reading goes from a key object's
 * attributes through a CDerKeyPair into a new[] buffer. Looking up goes from a key pair to an
 * attribute template, which is searched for and, if asked, used to create the object. The
 * certificate functions are layered on that: one works in a given session, the next opens a
 * session on one slot, and the last walks the slots until one works.
 */
#include "client/PublicKeys.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateLookup.h"
#include "client/SlotHelpers.h"
#include "der/asn1/CDerKeyPair.h"
#include "der/asn1/Der.h"
#include "der/x509/CCertificate.h"

#include <cstring>
#include <memory>
#include <vector>

namespace
{

// The key pair's SubjectPublicKeyInfo into a new[] buffer of room bytes.
bool EncodeKey(CDerKeyPair& key, uint64_t room, uint8_t** der, uint64_t* length)
{
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[room]);
    // Goes in as the room of the buffer and comes back as the bytes used. Both outputs are set
    // only on success, so a failure leaves the caller's null and 0 and the buffer is freed here.
    uint64_t used = room;
    if (!buffer || key.Encode(buffer.get(), &used) != kDerOk)
        return false;
    *der = buffer.release();
    *length = used;
    return true;
}

// CKA_EC_POINT as a DER OCTET STRING around 04 || X || Y; some modules hand
// out the bare point, which is taken as well.  The two coordinates.
bool SplitEcPoint(const std::vector<uint8_t>& value, const uint8_t** x, const uint8_t** y, uint64_t* n)
{
    const uint8_t* point = value.data();
    uint64_t pointLength = value.size();
    const uint8_t* contents = nullptr;
    uint64_t remaining = value.size();
    uint64_t inner = 0;
    // The tag 0x04 is also the first byte of a bare uncompressed point, so the tag alone decides
    // nothing: the encoded length must also end exactly at the end of the value. A wrapped P-256
    // point is 04 41 04 X Y, 67 bytes: the contents start at 2, inner is 65, and 2 + 65 = 67.
    if (value.size() > 2 && value[0] == kDerTagOctetString &&
        (contents = DerSkipHead(value.data(), &remaining, &inner)) != nullptr &&
        contents + inner == value.data() + value.size())
    {
        point = contents;
        pointLength = inner;
    }
    // One lead byte and two equal halves make the length odd and at least 3; 65 gives n = 32, X at
    // 1 and Y at 33. Compressed points, which start with 02 or 03, are refused. An empty value
    // fails the length test before point[0] is read. The results point into value, which has to
    // outlive them.
    if (pointLength < 3 || pointLength % 2 == 0 || point[0] != 0x04)
        return false;
    *n = (pointLength - 1) / 2;
    *x = point + 1;
    *y = point + 1 + *n;
    return true;
}

// Asks for two handles so that a second match is seen: the result is true for exactly one match,
// and an ambiguous search gives false just as an empty one does. A null key asks only whether the
// object is there.
bool FindOne(CHelperSession& session, CK_ATTRIBUTE* match, CK_ULONG count, CK_OBJECT_HANDLE* key)
{
    CK_OBJECT_HANDLE found[2] = {};
    if (session.FindObjects(match, count, found, 2) != 1)
        return false;
    if (key)
        *key = found[0];
    return true;
}

} // namespace

bool HelperPkcs11ReadRsaPublicKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, uint8_t** der,
                                  uint64_t* length)
{
    if (!der || !length)
        return false;
    *der = nullptr;
    *length = 0;
    CHelperSession same(session, CHelperSession::Borrow{});
    std::vector<uint8_t> exponent;
    std::vector<uint8_t> modulus;
    if (same.ReadAttribute(key, CKA_PUBLIC_EXPONENT, &exponent) != CKR_OK ||
        same.ReadAttribute(key, CKA_MODULUS, &modulus) != CKR_OK || modulus.empty() || exponent.empty())
        return false;
    CDerKeyPair pair;
    if (pair.SetRsaPublicKey(exponent.data(), exponent.size(), modulus.data(), modulus.size(),
                             CKM_RSA_PKCS) != kDerOk)
        return false;
    // The 64 bytes are for the DER heads, the algorithm identifier and sign bytes. For a 2048-bit
    // modulus and a 3-byte exponent the room is 3 + 256 + 64 = 323, and the encoding takes 294.
    return EncodeKey(pair, exponent.size() + modulus.size() + 64, der, length);
}

bool HelperPkcs11ReadEcPublicKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, uint8_t** der,
                                 uint64_t* length)
{
    if (!der || !length)
        return false;
    *der = nullptr;
    *length = 0;
    CHelperSession same(session, CHelperSession::Borrow{});
    std::vector<uint8_t> parameters;
    std::vector<uint8_t> point;
    // An empty point needs no test here, because SplitEcPoint refuses it.
    if (same.ReadAttribute(key, CKA_EC_PARAMS, &parameters) != CKR_OK ||
        same.ReadAttribute(key, CKA_EC_POINT, &point) != CKR_OK || parameters.empty())
        return false;
    const uint8_t* x = nullptr;
    const uint8_t* y = nullptr;
    uint64_t n = 0;
    CDerKeyPair pair;
    // x and y point into point. That vector and parameters are declared before pair and so are
    // destroyed after it.
    if (!SplitEcPoint(point, &x, &y, &n) ||
        pair.SetEcKey(parameters.data(), parameters.size(), n, x, y, nullptr) != kDerOk)
        return false;
    // For P-256 with a wrapped point the room is 10 + 67 + 32 = 109, and the encoding takes 91.
    return EncodeKey(pair, parameters.size() + point.size() + 32, der, length);
}

bool HelperPkcs11GetPublicKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, uint8_t** der,
                              uint64_t* length)
{
    // When the type cannot be read or is neither of the two, der and length are not touched; only
    // the two readers clear them. Callers go by the result, not by the pointer.
    CK_KEY_TYPE type = 0;
    if (!HelperPkcs11GetKeyType(session, key, &type))
        return false;
    if (type == CKK_RSA)
        return HelperPkcs11ReadRsaPublicKey(session, key, der, length);
    if (type == CKK_EC)
        return HelperPkcs11ReadEcPublicKey(session, key, der, length);
    return false;
}

bool HelperPkcs11FindOrCreateRsaPublicKey(CDerKeyPair& keyPair, bool create, CK_SESSION_HANDLE session,
                                          CK_OBJECT_HANDLE* key)
{
    const DerValue& modulus = keyPair.Magnitude(RSA_N);
    const DerValue& exponent = keyPair.Magnitude(RSA_E);
    if (modulus.Empty() || exponent.Empty())
        return false;
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    // The order matters: the search uses the first three entries, creation all eight. The exponent
    // is therefore not compared, and the usage flags of an existing object do not keep it from
    // matching. CKA_TOKEN is left out, and its PKCS#11 default of false makes the new object a
    // session object.
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_MODULUS, const_cast<uint8_t*>(modulus.data), static_cast<CK_ULONG>(modulus.length)},
        {CKA_PUBLIC_EXPONENT, const_cast<uint8_t*>(exponent.data), static_cast<CK_ULONG>(exponent.length)},
        {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_VERIFY_RECOVER, &yes, sizeof yes},
        {CKA_WRAP, &yes, sizeof yes},
    };
    CHelperSession same(session, CHelperSession::Borrow{});
    if (FindOne(same, attributes, 3, key))
        return true;
    if (!create)
        return false;
    CK_OBJECT_HANDLE made = 0;
    if (WrapperPkcs11().C_CreateObject(session, attributes, 8, &made) != CKR_OK)
        return false;
    if (key)
        *key = made;
    return true;
}

bool HelperPkcs11FindOrCreateEcPublicKey(CDerKeyPair& keyPair, bool create, CK_SESSION_HANDLE session,
                                         CK_OBJECT_HANDLE* key)
{
    // Equal lengths are what lets SplitEcPoint halve the point again later.
    if (keyPair.x.Empty() || keyPair.x.length != keyPair.y.length)
        return false;
    std::vector<uint8_t> point(1 + 2 * keyPair.x.length);
    point[0] = 0x04;
    std::memcpy(point.data() + 1, keyPair.x.data, keyPair.x.length);
    std::memcpy(point.data() + 1 + keyPair.x.length, keyPair.y.data, keyPair.y.length);
    // Eight spare bytes hold the tag and length: a 65-byte point needs two (04 41), a 133-byte
    // P-521 point three (04 81 85). elementLength goes in as the room and comes back as the
    // encoded length, which the template uses.
    std::vector<uint8_t> element(point.size() + 8);
    uint64_t elementLength = element.size();
    if (DerEncodeValue(kDerTagOctetString, point.data(), point.size(), element.data(), &elementLength) !=
        kDerOk)
        return false;
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_EC;
    CK_BBOOL yes = CK_TRUE;
    // As with RSA, the first three entries are the search and all seven the new object, so the
    // curve must stay behind the point.
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_EC_POINT, element.data(), static_cast<CK_ULONG>(elementLength)},
        {CKA_EC_PARAMS, const_cast<uint8_t*>(keyPair.curve.data),
         static_cast<CK_ULONG>(keyPair.curve.length)},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_VERIFY_RECOVER, &yes, sizeof yes},
        {CKA_DERIVE, &yes, sizeof yes},
    };
    CHelperSession same(session, CHelperSession::Borrow{});
    if (FindOne(same, attributes, 3, key))
        return true;
    // Tested only now because the search does not use the curve; a key without one can still be
    // found.
    if (!create || keyPair.curve.Empty())
        return false;
    CK_OBJECT_HANDLE made = 0;
    if (WrapperPkcs11().C_CreateObject(session, attributes, 7, &made) != CKR_OK)
        return false;
    if (key)
        *key = made;
    return true;
}

bool HelperPkcs11PublicKeyFromCertificate(const uint8_t* der, uint64_t length, bool create,
                                          CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* key)
{
    CDerCert cert;
    CDerKeyPair pair;
    uint64_t type = 0;
    if (!CertificateDecode(cert, der, length) || cert.GetPublicKey(&pair) != kDerOk ||
        pair.GetKeyType(&type) != kDerOk)
        return false;
    if (type == CKK_RSA)
        return HelperPkcs11FindOrCreateRsaPublicKey(pair, create, session, key);
    if (type == CKK_EC)
        return HelperPkcs11FindOrCreateEcPublicKey(pair, create, session, key);
    return false;
}

bool HelperPkcs11CreatePublicKeyFromCertificate(const uint8_t* der, uint64_t length, bool create,
                                                CK_SLOT_ID slot, CK_SESSION_HANDLE* session,
                                                CK_OBJECT_HANDLE* key)
{
    if (!session)
        return false;
    *session = 0;
    // 0 stands for "choose a slot" and so cannot name slot 0 itself.
    if (slot == 0)
        slot = HelperPkcs11FindTokenSlot(false);
    CHelperSession opened(slot);
    // The key is looked up before the session is handed over, so a failure leaves the session with
    // opened. The caller needs the session along with the key: a session object is gone once its
    // session closes.
    if (!opened.IsOpen() || !HelperPkcs11PublicKeyFromCertificate(der, length, create, opened.Handle(), key))
        return false;
    *session = opened.HandOver();
    return true;
}

bool HelperPkcs11FindKeyOfCertificate(const uint8_t* der, uint64_t length, bool create, CK_SLOT_ID* slot,
                                      CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key)
{
    const CK_SLOT_ID first = slot ? *slot : 0;
    // The preferred slot gets its full attempt, creation included, before the others are listed. A
    // null slot or the value 0 means no preference.
    if (first != 0 && HelperPkcs11CreatePublicKeyFromCertificate(der, length, create, first, session, key))
        return true;
    CK_SLOT_ID* ids = nullptr;
    const CK_ULONG count = HelperPkcs11GetSlotList(true, &ids);
    std::unique_ptr<CK_SLOT_ID[]> owned(ids);
    for (CK_ULONG i = 0; i < count; ++i)
    {
        if (ids[i] == first && first != 0)
            continue;
        // create applies to each slot in turn, so with it the walk ends at the first slot that has
        // the key or accepts a new object, even if a later slot already holds the key.
        if (HelperPkcs11CreatePublicKeyFromCertificate(der, length, create, ids[i], session, key))
        {
            if (slot)
                *slot = ids[i];
            return true;
        }
    }
    return false;
}
