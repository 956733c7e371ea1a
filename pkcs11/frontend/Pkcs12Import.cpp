// The import of PKCS#12 files through C_CreateObject: the file is copied
// (the reader joins BER segments and the import decrypts in place, so the
// copy stays writable and alive for the whole import), decoded, its MAC
// checked and its contents decrypted, and then every key bag gives a
// private and a public key object and every X.509 certificate bag a
// certificate object, all of one key pair sharing one CKA_ID.
//
// A private key is never made readable without the PIN: token objects
// holding a key need a logged-in user, and session keys made without a
// login are sensitive.
#include "pkcs11/frontend/Pkcs12Import.h"

#include "der/asn1/CDerKeyPair.h"
#include "der/x509/CDerCert.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CBuffer.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/tokens/CToken.h"

#include <cstring>
#include <memory>
#include <new>

namespace
{

// Longest CKA_ID read back from the token.
constexpr CK_ULONG kMaxId = 64;
// Bytes of the key id given to imported objects.
constexpr CK_ULONG kKeyIdBytes = 8;
// Soft-token slots, whose keys are extractable unless the template says no.
constexpr CK_SLOT_ID kFirstSoftTokenSlot = 100;
// Pkcs12NextBag returns this at the end of the bags and also for a null argument. Walk tests only
// for 0, so either case ends its loop.
constexpr int32_t kNoMoreBags = -666;
// Largest coordinate of the curves served (P-521: 66 bytes).
constexpr size_t kMaxCoordinate = 66;

// The value goes in as one CK_BBOOL byte, the form PKCS#11 gives its flags. Returning bool lets
// callers chain these setters with || and stop at the first failure.
bool SetFlag(CAttributes& set, CK_ATTRIBUTE_TYPE type, bool value)
{
    const CK_BBOOL byte = value ? CK_TRUE : CK_FALSE;
    return set.SetValue(type, &byte, sizeof byte) == CKR_OK;
}

bool SetUlong(CAttributes& set, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    return set.SetValue(type, &value, sizeof value) == CKR_OK;
}

// The length leaves out the terminating NUL, since PKCS#11 strings carry their length beside them.
// The text must not be null; an empty text gives a value of length 0.
bool SetText(CAttributes& set, CK_ATTRIBUTE_TYPE type, const char* text)
{
    return set.SetValue(type, text, static_cast<CK_ULONG>(std::strlen(text))) == CKR_OK;
}

// An attribute value as a NUL-terminated text in buffer (empty when absent).
CK_RV ReadText(const CAttributes& pattern, CK_ATTRIBUTE_TYPE type, CBuffer& buffer)
{
    const void* value = pattern.GetValue(type);
    const CK_ULONG length = pattern.GetLength(type);
    const uint8_t zero = 0;
    // Without a value nothing is assigned and the NUL is appended to what the buffer holds, so the
    // caller must pass an empty one. A value of 3 bytes gives 4 bytes here.
    CK_RV rv = value ? buffer.Assign(value, length) : CKR_OK;
    if (rv == CKR_OK)
        rv = buffer.Append(&zero, 1);
    return rv;
}

bool IsX509Bag(const Pkcs12SafeBag& bag)
{
    // A certificate bag may hold other kinds than X.509, so the type text is compared too. An
    // empty certificate counts as none, which spares the decoders a null pointer.
    return bag.type == kPkcs12BagCertificate &&
           std::strcmp(bag.certificateType, kPkcs12X509Certificate) == 0 && !bag.certificate.Empty();
}

// The first 8 bytes of the key id of a key pair.
bool ShortKeyId(const CDerKeyPair& key, uint8_t* id, CK_ULONG* idLength)
{
    // On entry idLength is the room in id, on success it is 8. On failure it keeps its old value.
    if (*idLength < kKeyIdBytes || !key.GetKeyId(id, kKeyIdBytes))
        return false;
    *idLength = kKeyIdBytes;
    return true;
}

// A certificate and its public key, decoded.
bool DecodeCertificateKey(const uint8_t* data, uint64_t length, CDerCert& cert, CDerKeyPair& key)
{
    // The certificate stays decoded in cert for callers that need more of it, such as its public
    // key info or whether it is a CA.
    return cert.Decode(data, length) == kDerOk && cert.GetPublicKey(&key) == kDerOk;
}

// The state of one import run.
class Pkcs12Importer
{
public:
    Pkcs12Importer(Session& session, CToken& token, Pkcs12Pfx& pfx, bool tokenObjects, const char* label,
                   bool extractable)
        : m_session(session), m_token(token), m_pfx(pfx), m_tokenObjects(tokenObjects), m_label(label)
    {
        // Every state other than the two public ones counts as logged in. The state is read once,
        // so a login or logout during the run does not change how the objects are made.
        const CK_STATE state = session.GetState();
        m_loggedIn = state != CKS_RO_PUBLIC_SESSION && state != CKS_RW_PUBLIC_SESSION;
        m_private = tokenObjects && m_loggedIn;
        // The two flags are set separately. Extractable with a login gives CKA_SENSITIVE false.
        // Extractable without one gives both true: the value cannot be read in plain, yet
        // CKA_EXTRACTABLE keeps what the caller asked for.
        m_extractable = extractable;
        // Keys made without a login are never readable: session objects
        // are not private, so they are made sensitive instead.
        m_sensitive = !extractable || !m_loggedIn;
        // With automatic ids the private key is created without a CKA_ID and the id is read back
        // from the token afterwards. Otherwise the id is worked out from the file before the key
        // is made.
        m_autoId = token.GetAutoKeyId();
    }

    // Keys come before certificates because, with automatic ids, a certificate takes the id that
    // the key pass left in m_lastAutoId. A failed key pass ends the run before the certificate
    // pass.
    CK_RV Run(CK_OBJECT_HANDLE* handle)
    {
        // This is tested before the first object is made, so a refused import leaves nothing
        // behind. Files with certificates alone pass without a login, and so do imports of session
        // objects.
        if (m_tokenObjects && !m_loggedIn && HasKeyBag())
        {
            TraceWrite("Token - Private keys can only be imported with a user logged in");
            return CKR_USER_NOT_LOGGED_IN;
        }
        CK_RV result = Walk(kPkcs12BagKey, handle);
        if (result == CKR_OK)
            result = Walk(kPkcs12BagCertificate, handle);
        return result;
    }

private:
    bool HasKeyBag() const
    {
        // Shrouded key bags need no test of their own: Pkcs12Decrypt has turned the decrypted ones
        // into kPkcs12BagKey by now.
        for (size_t i = 0; i < m_pfx.bagCount; ++i)
            if (m_pfx.bags[i].type == kPkcs12BagKey)
                return true;
        return false;
    }

    // One pass over the bags of one type; the first failure that ends a
    // creation is the pass's result, after the pass is complete.
    CK_RV Walk(int wanted, CK_OBJECT_HANDLE* handle)
    {
        CK_RV result = CKR_OK;
        size_t position = 0;
        int type = 0;
        const uint8_t* data = nullptr;
        uint64_t length = 0;
        while (Pkcs12NextBag(m_pfx, &type, &data, &length, &position) == 0)
        {
            if (type != wanted)
                continue;
            // Pkcs12NextBag has already moved position past the bag, so its index is one less: bag
            // 0 is returned with position 1. Key imports never set the caller's handle; that is
            // left to certificates.
            const CK_RV rv = wanted == kPkcs12BagKey ? ImportKey(data, length, position - 1)
                                                     : ImportCertificate(data, length, handle);
            if (rv != CKR_OK && result == CKR_OK)
                result = rv;
        }
        return result;
    }

    CK_RV StartSet(CAttributes& set, CK_OBJECT_CLASS objectClass)
    {
        // These two attributes also take part in the later searches for duplicates, so a session
        // object is not taken for a copy of a token object or the other way round.
        if (set.Reset(24) != CKR_OK || !SetUlong(set, CKA_CLASS, objectClass) ||
            !SetFlag(set, CKA_TOKEN, m_tokenObjects))
            return CKR_HOST_MEMORY;
        return CKR_OK;
    }

    // An existing private key with the same key.  Tokens may complete RSA
    // keys from their primes (their private exponent then differs from
    // the file's), so the key is looked up by the values that name it:
    // the RSA modulus and public exponent, or the EC curve and private value.
    bool FindKey(const CAttributes& set, CK_OBJECT_HANDLE& existing)
    {
        static constexpr CK_ATTRIBUTE_TYPE kNaming[] = {
            CKA_CLASS, CKA_TOKEN, CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_EC_PARAMS, CKA_VALUE};
        CAttributes search;
        if (search.Reset(8) != CKR_OK)
            return false;
        // A type missing from the set is left out of the search, so one list serves both RSA and
        // EC keys.
        for (CK_ATTRIBUTE_TYPE type : kNaming)
            if (set.Has(type) && search.CopyValue(type, set) != CKR_OK)
                return false;
        return m_session.FindFirstObject(search, &existing) == CKR_OK;
    }

    // The CKA_ID of an object (empty when it has none).
    void ReadId(CK_OBJECT_HANDLE object, uint8_t* id, CK_ULONG* idLength)
    {
        // id must have room for kMaxId bytes. PKCS#11 reports an unavailable value with a length
        // of all one bits, which is above kMaxId and so becomes 0 here.
        CK_ATTRIBUTE entry = {CKA_ID, id, kMaxId};
        if (m_session.GetAttributeValue(object, &entry, 1, false) != CKR_OK || entry.ulValueLen > kMaxId)
            entry.ulValueLen = 0;
        *idLength = entry.ulValueLen;
    }

    // Finds the key on the token or creates it, settles the id, then sees to the public key.
    // Failures to build the template or create the private key are returned; a key that does not
    // decode is traced and passed over with CKR_OK, so it does not fail the import.
    CK_RV ImportKey(const uint8_t* data, uint64_t length, size_t position)
    {
        CDerKeyPair key;
        CAttributes set;
        CK_RV rv = StartSet(set, CKO_PRIVATE_KEY);
        if (rv != CKR_OK)
            return rv;
        if (key.Decode(data, length) != kDerOk || !m_token.SetKeyPairAttributes(key, false, set))
        {
            TraceWrite("Token - Failed to decode key pair %u (ignored)", static_cast<unsigned>(position));
            return CKR_OK;
        }
        // A key whose type cannot be read is treated as not EC and gets the wider set of usage
        // flags below.
        uint64_t keyType = 0;
        const bool ec = key.GetKeyType(&keyType) == 0 && keyType == CKK_EC;

        // haveId tells whether id holds something to hand on: it stays false when the existing or
        // new key has no CKA_ID, or when the file gives none. The public key is then made without
        // an id.
        uint8_t id[kMaxId];
        CK_ULONG idLength = 0;
        bool haveId = false;
        CK_OBJECT_HANDLE existing = 0;
        if (FindKey(set, existing))
        {
            // The key is there already: its public key takes its id.
            ReadId(existing, id, &idLength);
            haveId = idLength != 0;
            // The id is kept for the certificate pass, so a certificate imported later joins a key
            // that was on the token before.
            if (m_autoId)
                SetAutoId(id, idLength);
        }
        else
        {
            bool make = true;
            if (!m_autoId)
            {
                // Session 0 skips the search of the token, so the id comes from the matching
                // certificate in the file. data must be the bag's own pointer, because
                // Pkcs12GetObjectId recognises a key bag by its address.
                idLength = sizeof id;
                haveId = Pkcs12GetObjectId(m_pfx, 0, data, length, id, &idLength);
                if (!haveId)
                {
                    TraceWrite("Token - No certificate for key pair %u, private key not imported",
                               static_cast<unsigned>(position));
                    // The private key alone is left out; control still reaches MakePublicKey,
                    // which then gets a null id.
                    make = false;
                }
                else if (set.SetValue(CKA_ID, id, idLength) != CKR_OK)
                    return CKR_HOST_MEMORY;
            }
            // The usage flags follow the key type. An EC key may sign and derive, while recovery,
            // unwrapping and decryption are set for the other keys only.
            if (make)
            {
                // An imported key was known outside the token: the object
                // records no protected history (CKA_ALWAYS_SENSITIVE and
                // CKA_NEVER_EXTRACTABLE false).
                if (!SetFlag(set, CKA_MODIFIABLE, true) || !SetFlag(set, CKA_PRIVATE, m_private) ||
                    !SetFlag(set, CKA_SENSITIVE, m_sensitive) ||
                    !SetFlag(set, CKA_EXTRACTABLE, m_extractable) || !SetFlag(set, CKA_SIGN, true) ||
                    !SetFlag(set, CKA_SIGN_RECOVER, !ec) || !SetFlag(set, CKA_UNWRAP, !ec) ||
                    !SetFlag(set, CKA_DECRYPT, !ec) || !SetFlag(set, CKA_DERIVE, true) ||
                    !SetText(set, CKA_LABEL, m_label))
                    return CKR_HOST_MEMORY;
                set.TraceTemplate();
                CK_OBJECT_HANDLE made = 0;
                rv = m_session.CreateObject(set, &made);
                if (rv != CKR_OK)
                {
                    TraceWrite("Token - Failed to create private key");
                    return rv;
                }
                // The id is known only once the object exists, so it is read back from the new
                // handle. Both the public key below and the certificate pass depend on it.
                if (m_autoId)
                {
                    ReadId(made, id, &idLength);
                    haveId = idLength != 0;
                    SetAutoId(id, idLength);
                }
            }
        }
        MakePublicKey(key, haveId ? id : nullptr, idLength);
        return CKR_OK;
    }

    // The public key object of a key pair, unless one exists already.
    void MakePublicKey(const CDerKeyPair& key, const uint8_t* id, CK_ULONG idLength)
    {
        CAttributes set;
        if (StartSet(set, CKO_PUBLIC_KEY) != CKR_OK || !m_token.SetKeyPairAttributes(key, true, set))
            return;
        CK_OBJECT_HANDLE existing = 0;
        // The search runs while the set holds just the class, CKA_TOKEN and the values of the key.
        // Adding id, label or flags first would miss the same key stored with another label and
        // create a duplicate.
        if (m_session.FindFirstObject(set, &existing) == CKR_OK)
            return;
        uint64_t keyType = 0;
        const bool ec = key.GetKeyType(&keyType) == 0 && keyType == CKK_EC;
        CK_OBJECT_HANDLE made = 0;
        // The chain stops at the first failure, so CreateObject runs only with a complete set.
        // CKA_PRIVATE is false, which by PKCS#11 keeps the public key visible without a login.
        if ((id && set.SetValue(CKA_ID, id, idLength) != CKR_OK) || !SetFlag(set, CKA_MODIFIABLE, true) ||
            !SetFlag(set, CKA_PRIVATE, false) || !SetFlag(set, CKA_VERIFY, true) ||
            !SetFlag(set, CKA_VERIFY_RECOVER, !ec) || !SetFlag(set, CKA_WRAP, !ec) ||
            !SetFlag(set, CKA_ENCRYPT, !ec) || !SetFlag(set, CKA_DERIVE, true) ||
            !SetText(set, CKA_LABEL, m_label) || m_session.CreateObject(set, &made) != CKR_OK)
            TraceWrite("Token - Failed to create public key (ignored)");
    }

    // Bags that do not decode, certificates already present and certificates without an id are
    // passed over with CKR_OK. In these cases the handle is not changed and no public key is made.
    CK_RV ImportCertificate(const uint8_t* data, uint64_t length, CK_OBJECT_HANDLE* handle)
    {
        CDerCert cert;
        if (cert.Decode(data, length) != kDerOk)
        {
            TraceWrite("Token - Failed to decode certificate (ignored)");
            return CKR_OK;
        }
        CAttributes set;
        CK_RV rv = StartSet(set, CKO_CERTIFICATE);
        if (rv != CKR_OK)
            return rv;
        if (!SetUlong(set, CKA_CERTIFICATE_TYPE, CKC_X_509) ||
            set.SetValue(CKA_VALUE, data, static_cast<CK_ULONG>(length)) != CKR_OK)
            return CKR_HOST_MEMORY;
        // At this point the set holds class, CKA_TOKEN, certificate type and the full encoded
        // value, so only an identical certificate counts as present, whatever its label or id.
        CK_OBJECT_HANDLE existing = 0;
        if (m_session.FindFirstObject(set, &existing) == CKR_OK)
            return CKR_OK;

        uint8_t id[kMaxId];
        CK_ULONG idLength = sizeof id;
        if (m_autoId)
        {
            // The id is the one of the key handled last in the key pass. Its length is 0 when that
            // pass stored none. The copy fits because SetAutoId limits the length to kMaxId.
            idLength = m_autoIdLength;
            std::memcpy(id, m_lastAutoId, idLength);
        }
        else if (!Pkcs12GetObjectId(m_pfx, m_session.Handle(), data, length, id, &idLength))
            return CKR_OK;
        if (set.SetValue(CKA_ID, id, idLength) != CKR_OK || !SetFlag(set, CKA_PRIVATE, false) ||
            !SetFlag(set, CKA_MODIFIABLE, true) || (*m_label && !SetText(set, CKA_LABEL, m_label)))
            return CKR_HOST_MEMORY;
        set.TraceTemplate();
        // This decides two things below: a CA certificate that cannot be created does not fail the
        // import, and a CA certificate is never the one returned in the handle.
        const bool ca = cert.IsCa(false);
        CK_OBJECT_HANDLE made = 0;
        rv = m_session.CreateObject(set, &made);
        if (rv != CKR_OK)
        {
            TraceWrite("Token - Failed to create certificate");
            return ca ? CKR_OK : rv;
        }
        // The handle returned is that of the first certificate made that is no CA. The test relies
        // on ImportPkcs12 and ImportKeyPairs setting the handle to 0 beforehand.
        if (!ca && !*handle)
            *handle = made;
        CDerKeyPair key;
        if (cert.GetPublicKey(&key) == kDerOk)
            MakePublicKey(key, id, idLength);
        return CKR_OK;
    }

    // A later key overwrites the id of an earlier one, and an empty id overwrites too.
    void SetAutoId(const uint8_t* id, CK_ULONG idLength)
    {
        m_autoIdLength = idLength <= kMaxId ? idLength : kMaxId;
        std::memcpy(m_lastAutoId, id, m_autoIdLength);
    }

    // The importer owns none of these: session, token, file contents and the label text must
    // outlive Run.
    Session& m_session;
    CToken& m_token;
    Pkcs12Pfx& m_pfx;
    bool m_tokenObjects;
    const char* m_label;
    bool m_loggedIn = false;
    bool m_private = false;
    bool m_sensitive = true;
    bool m_extractable = false;
    bool m_autoId = false;
    uint8_t m_lastAutoId[kMaxId] = {};
    CK_ULONG m_autoIdLength = 0;
};

} // namespace

// Reads the template, then decodes, decrypts and imports, in that order: decryption needs the
// decoded structure and fills in the bags that the import walks. The handle stays 0 when no new
// certificate other than a CA's was made, even if the result is CKR_OK.
CK_RV ImportPkcs12(Session& session, CAttributes& pattern, CK_OBJECT_HANDLE* handle)
{
    if (!handle)
        return CKR_ARGUMENTS_BAD;
    *handle = 0;
    bool flag = true;
    // A template without CKA_TOKEN means token objects; only an explicit false asks for session
    // objects.
    const bool tokenObjects = !pattern.GetFlag(CKA_TOKEN, &flag) || flag;
    // Without CKA_EXTRACTABLE in the template, slot 100 gives extractable keys and slot 3 does
    // not. An explicit value wins on any slot.
    bool extractable = session.SlotId() >= kFirstSoftTokenSlot;
    if (pattern.GetFlag(CKA_EXTRACTABLE, &flag))
        extractable = flag;

    const void* value = pattern.GetValue(CKA_VALUE);
    const CK_ULONG length = pattern.GetLength(CKA_VALUE);
    if (!value || !length)
    {
        TraceWrite("Token - No CKA_VALUE specified");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // The decoders and the decryption work in this copy; it is wiped when
    // the import ends, decrypted keys included.
    CBuffer file;
    CBuffer password;
    CBuffer label;
    // The decoded bags point into file, which is declared earlier and so is destroyed later. The
    // nothrow form turns a lack of memory into a return code instead of an exception crossing the
    // C interface.
    std::unique_ptr<Pkcs12Pfx> pfx(new (std::nothrow) Pkcs12Pfx());
    if (!pfx || file.Assign(value, length) != CKR_OK ||
        ReadText(pattern, CKA_VENDOR_PKCS12_PASSWORD, password) != CKR_OK ||
        ReadText(pattern, CKA_LABEL, label) != CKR_OK)
    {
        TraceWrite("Token - Out of memory");
        return CKR_HOST_MEMORY;
    }
    if (DerPkcs12Decode(file.data, file.length, pfx.get()) != 0)
    {
        TraceWrite("Token - Failed to decode PKCS12 data");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // A wrong password and damaged contents give the caller the same code; the trace tells them
    // apart.
    if (Pkcs12Decrypt(reinterpret_cast<const char*>(password.data), *pfx) != 0)
    {
        TraceWrite("Token - Failed to decrypt PKCS12 data");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Decryption was the last use of the password, so it is released before the objects are
    // created.
    password.Free();
    return ImportKeyPairs(session, *pfx, tokenObjects, reinterpret_cast<const char*>(label.data), extractable,
                          handle);
}

// Takes contents that are already decrypted, so a key bag still shrouded is not imported. The
// memory the bags point into must stay alive during the call.
CK_RV ImportKeyPairs(Session& session, Pkcs12Pfx& pfx, bool tokenObjects, const char* label, bool extractable,
                     CK_OBJECT_HANDLE* handle)
{
    if (!handle)
        return CKR_ARGUMENTS_BAD;
    *handle = 0;
    CToken* token = session.PresentToken();
    if (!token)
        return CKR_SESSION_CLOSED;
    // A null label becomes an empty text because the importer measures and dereferences it without
    // a test.
    Pkcs12Importer importer(session, *token, pfx, tokenObjects, label ? label : "", extractable);
    return importer.Run(handle);
}

// Steps through the usable bags; the caller starts with position 0 and passes it back unchanged.
// With a key, an unknown bag and a certificate, the calls leave position at 1, then 3, and the
// third call reports the end. The data returned points into the bags and is not a copy.
int32_t Pkcs12NextBag(Pkcs12Pfx& pfx, int* type, const uint8_t** data, uint64_t* length, size_t* position)
{
    if (!type || !data || !length || !position)
        return kNoMoreBags;
    const size_t count = pfx.bagCount < kPkcs12MaxBags ? pfx.bagCount : kPkcs12MaxBags;
    while (*position < count)
    {
        // The position moves on before the bag is judged, so an ignored bag is not met again.
        const size_t index = (*position)++;
        const Pkcs12SafeBag& bag = pfx.bags[index];
        if (bag.type == kPkcs12BagKey && !bag.value.Empty())
        {
            TraceWrite("PKCS12 - Key bag (%d)", static_cast<int>(index));
            *type = kPkcs12BagKey;
            *data = bag.value.data;
            *length = bag.value.length;
            return 0;
        }
        if (IsX509Bag(bag))
        {
            TraceWrite("PKCS12 - Certificate bag (%d)", static_cast<int>(index));
            *type = kPkcs12BagCertificate;
            *data = bag.certificate.data;
            *length = bag.certificate.length;
            return 0;
        }
        // Key and certificate bags with empty contents end up here too, so a known type may appear
        // in this trace.
        TraceWrite("PKCS12 - Unknown bag (%d), type %d (ignored)", static_cast<int>(index), bag.type);
    }
    return kNoMoreBags;
}

const Pkcs12SafeBag* Pkcs12FindCertificateOfKey(const Pkcs12Pfx& pfx, const uint8_t* key, uint64_t length)
{
    CDerKeyPair keyPair;
    uint8_t keyId[kKeyIdBytes];
    // Key and certificate are matched by the first 8 bytes of the key id, which both sides compute
    // from the key itself.
    const bool haveId = keyPair.Decode(key, length) == kDerOk && keyPair.GetKeyId(keyId, sizeof keyId);
    const size_t count = pfx.bagCount < kPkcs12MaxBags ? pfx.bagCount : kPkcs12MaxBags;
    for (size_t i = 0; i < count; ++i)
    {
        const Pkcs12SafeBag& bag = pfx.bags[i];
        if (!IsX509Bag(bag))
            continue;
        CDerCert cert;
        CDerKeyPair publicKey;
        if (!DecodeCertificateKey(bag.certificate.data, bag.certificate.length, cert, publicKey))
            continue;
        // Without an id of the key there is nothing to compare, so the first certificate that
        // decodes is taken.
        if (!haveId)
            return &bag;
        uint8_t certId[kKeyIdBytes];
        if (publicKey.GetKeyId(certId, sizeof certId) && std::memcmp(certId, keyId, sizeof keyId) == 0)
            return &bag;
    }
    return nullptr;
}

// data may be a key bag's value or a certificate, and both lead to a certificate whose public key
// gives the id. That is how a key and its certificate end up with the same CKA_ID. idLength is the
// room in id on entry and the length used on success.
bool Pkcs12GetObjectId(const Pkcs12Pfx& pfx, CK_SESSION_HANDLE session, const uint8_t* data, uint64_t length,
                       uint8_t* id, CK_ULONG* idLength)
{
    if (!data || !id || !idLength)
        return false;
    const size_t count = pfx.bagCount < kPkcs12MaxBags ? pfx.bagCount : kPkcs12MaxBags;
    const Pkcs12SafeBag* certificate = nullptr;
    for (size_t i = 0; i < count && !certificate; ++i)
    {
        const Pkcs12SafeBag& bag = pfx.bags[i];
        // Keys are matched by address, so a copy of the key's bytes is not recognised here.
        if (bag.type == kPkcs12BagKey && bag.value.data == data)
        {
            certificate = Pkcs12FindCertificateOfKey(pfx, data, length);
            if (!certificate)
                return false;
        }
    }
    for (size_t i = 0; i < count && !certificate; ++i)
    {
        const Pkcs12SafeBag& bag = pfx.bags[i];
        // The lengths are compared first, so memcmp never reads past the shorter of the two.
        if (IsX509Bag(bag) && bag.certificate.length == length &&
            (bag.certificate.data == data || std::memcmp(bag.certificate.data, data, length) == 0))
            certificate = &bag;
    }
    if (!certificate)
        return false;
    CDerCert cert;
    CDerKeyPair publicKey;
    if (!DecodeCertificateKey(certificate->certificate.data, certificate->certificate.length, cert,
                              publicKey))
        return false;
    if (session)
    {
        // The first call asks for the size and the second fills the buffer. If any step fails, the
        // id is still derived from the certificate below.
        uint64_t infoLength = 0;
        CBuffer info;
        if (cert.GetPublicKeyInfo(nullptr, &infoLength) == kDerOk && info.Resize(infoLength) == CKR_OK &&
            cert.GetPublicKeyInfo(info.data, &infoLength) == kDerOk)
        {
            // The lookup works on a copy of the length, so after a failed lookup ShortKeyId still
            // sees the full room in id.
            CK_ULONG found = *idLength;
            if (Pkcs12LookupTokenKeyId(session, info.data, infoLength, id, &found))
            {
                *idLength = found;
                return true;
            }
        }
    }
    return ShortKeyId(publicKey, id, idLength);
}

bool Pkcs12LookupTokenKeyId(CK_SESSION_HANDLE session, const uint8_t* publicKeyInfo, uint64_t length,
                            uint8_t* id, CK_ULONG* idLength)
{
    if (!publicKeyInfo || !id || !idLength)
        return false;
    CDerKeyPair key;
    if (key.Decode(publicKeyInfo, length) != kDerOk)
        return false;
    CK_BBOOL yes = CK_TRUE;
    // The search names no class, so any token object with this modulus or point that the session
    // can see may supply the id. The second entry is filled in below.
    CK_ATTRIBUTE search[2] = {{CKA_TOKEN, &yes, sizeof yes}, {0, nullptr, 0}};
    // For P-521 the content is 1 + 2 * 66 = 133 bytes and its DER header takes 3 more, 136 in all,
    // which fits the 140 bytes here.
    uint8_t point[2 * kMaxCoordinate + 8];
    if (!key.Magnitude(RSA_N).Empty())
        search[1] = {CKA_MODULUS, const_cast<uint8_t*>(key.Magnitude(RSA_N).data),
                     static_cast<CK_ULONG>(key.Magnitude(RSA_N).length)};
    else
    {
        // CKA_EC_POINT as the module stores it: OCTET STRING { 04 || X || Y }.
        const uint64_t n = key.x.length;
        // The limit keeps both copies inside xy, and equal lengths are needed for the joined form.
        // A key that is neither RSA nor EC has no x and leaves here.
        if (key.x.Empty() || key.y.length != n || n > kMaxCoordinate)
            return false;
        uint8_t xy[2 * kMaxCoordinate + 1];
        xy[0] = 0x04;
        std::memcpy(xy + 1, key.x.data, n);
        std::memcpy(xy + 1 + n, key.y.data, n);
        uint64_t pointLength = sizeof point;
        if (DerEncodeValue(kDerTagOctetString, xy, 2 * n + 1, point, &pointLength) != kDerOk)
            return false;
        search[1] = {CKA_EC_POINT, point, static_cast<CK_ULONG>(pointLength)};
    }
    if (C_FindObjectsInit(session, search, 2) != CKR_OK)
        return false;
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    const CK_RV rv = C_FindObjects(session, &object, 1, &found);
    // The search is closed before its result is judged. Left open after a failure, it would make
    // the next C_FindObjectsInit on this session fail.
    C_FindObjectsFinal(session);
    if (rv != CKR_OK || found != 1)
        return false;
    // The caller's room goes in as the length, so an id too long for it makes the call fail and
    // idLength stays as it was.
    CK_ATTRIBUTE entry = {CKA_ID, id, *idLength};
    if (C_GetAttributeValue(session, object, &entry, 1) != CKR_OK)
        return false;
    *idLength = entry.ulValueLen;
    return true;
}
