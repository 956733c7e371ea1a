// The protection of keys as an application sees it through the loaded
// module on the in-memory session token (slot 100): CKA_SENSITIVE may only
// become true and CKA_EXTRACTABLE only false, whatever call tries to undo
// them; CKA_LOCAL, CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE are the
// token's record of how a key was made; the values of protected keys are
// never shown or wrapped; and template entries that announce a value
// without giving one are refused.
#include "ByteSupport.h"
#include "ModuleFixture.h"
#include "TemplateSupport.h"

#include <functional>
#include <string>
#include <vector>

namespace
{

using p11test::Bytes;
using p11test::Pattern;
using p11test::Template;

constexpr CK_ULONG kUnavailable = CK_UNAVAILABLE_INFORMATION;
const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

Bytes Flag(bool value)
{
    return Bytes{value ? CK_BYTE(1) : CK_BYTE(0)};
}

// How a key comes to be.
enum class Origin
{
    Created,   // C_CreateObject with its value
    Generated, // C_GenerateKey or C_GenerateKeyPair
    Unwrapped, // C_UnwrapKey
    Derived,   // C_DeriveKey (ECDH)
};

// One kind of key the tables run over.
struct KeyKind
{
    const char* name;
    CK_OBJECT_CLASS keyClass;
    CK_KEY_TYPE keyType;
    Origin origin;
    bool token; // a token object of the session token, else a session object
};

const KeyKind kKinds[] = {
    {"created AES key", CKO_SECRET_KEY, CKK_AES, Origin::Created, false},
    {"created AES token key", CKO_SECRET_KEY, CKK_AES, Origin::Created, true},
    {"generated AES key", CKO_SECRET_KEY, CKK_AES, Origin::Generated, false},
    {"generated AES token key", CKO_SECRET_KEY, CKK_AES, Origin::Generated, true},
    {"unwrapped AES key", CKO_SECRET_KEY, CKK_AES, Origin::Unwrapped, false},
    {"ECDH-derived secret", CKO_SECRET_KEY, CKK_GENERIC_SECRET, Origin::Derived, false},
    {"created EC private key", CKO_PRIVATE_KEY, CKK_EC, Origin::Created, false},
    {"generated EC private key", CKO_PRIVATE_KEY, CKK_EC, Origin::Generated, false},
    {"generated RSA private key", CKO_PRIVATE_KEY, CKK_RSA, Origin::Generated, false},
};

struct Protection
{
    bool sensitive;
    bool extractable;
};

// The attributes that hold a key's secret.
std::vector<CK_ATTRIBUTE_TYPE> SecretParts(const KeyKind& kind)
{
    if (kind.keyType == CKK_RSA)
        return {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};
    return {CKA_VALUE};
}

// One answer of C_GetAttributeValue for one attribute.
struct Answer
{
    CK_RV rv;
    CK_ULONG length;
    Bytes value;
};

class ModuleKeyProtection : public SoftTokenModuleTest
{
protected:
    void SetUp() override
    {
        SoftTokenModuleTest::SetUp();
        if (HasFatalFailure())
            return;
        Start();
    }

    Answer Get(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE entry{type, nullptr, 0};
        Answer answer{m_functions->C_GetAttributeValue(m_session, object, &entry, 1), entry.ulValueLen, {}};
        if (answer.rv == CKR_OK && entry.ulValueLen != kUnavailable)
        {
            answer.value.resize(entry.ulValueLen);
            entry.pValue = answer.value.data();
            answer.rv = m_functions->C_GetAttributeValue(m_session, object, &entry, 1);
        }
        return answer;
    }
    Bytes Value(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) { return Get(object, type).value; }

    CK_RV Set(CK_OBJECT_HANDLE object, Template change)
    {
        std::vector<CK_ATTRIBUTE> list = change.Attributes();
        return m_functions->C_SetAttributeValue(m_session, object, list.data(), list.size());
    }
    // Token keys of a class need identifiers of their own: every key and
    // copy gets one.
    Bytes NextId() { return Bytes{0x1D, static_cast<uint8_t>(m_ids >> 8), static_cast<uint8_t>(m_ids++)}; }

    CK_RV Copy(CK_OBJECT_HANDLE object, Template change, CK_OBJECT_HANDLE* copy)
    {
        change.Set(CKA_ID, NextId());
        std::vector<CK_ATTRIBUTE> list = change.Attributes();
        return m_functions->C_CopyObject(m_session, object, list.data(), list.size(), copy);
    }
    CK_RV Create(Template pattern, CK_OBJECT_HANDLE* object)
    {
        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
        return m_functions->C_CreateObject(m_session, list.data(), list.size(), object);
    }

    // Every object the session sees.
    CK_ULONG ObjectCount()
    {
        EXPECT_EQ(m_functions->C_FindObjectsInit(m_session, nullptr, 0), CKR_OK);
        CK_OBJECT_HANDLE handles[256];
        CK_ULONG count = 0;
        EXPECT_EQ(m_functions->C_FindObjects(m_session, handles, std::size(handles), &count), CKR_OK);
        EXPECT_EQ(m_functions->C_FindObjectsFinal(m_session), CKR_OK);
        return count;
    }

    Template Protect(Template pattern, Protection protection)
    {
        pattern.Set(CKA_ID, NextId());
        pattern.Bool(CKA_SENSITIVE, protection.sensitive).Bool(CKA_EXTRACTABLE, protection.extractable);
        return pattern;
    }

    // An AES key made from its value, usable for wrapping.
    CK_OBJECT_HANDLE AesKey(const Bytes& value, Protection protection, bool token = false)
    {
        Template pattern;
        pattern.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Bool(CKA_TOKEN, token);
        pattern.Set(CKA_VALUE, value).Bool(CKA_WRAP, true).Bool(CKA_UNWRAP, true).Bool(CKA_ENCRYPT, true);
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(Create(Protect(pattern, protection), &key), CKR_OK);
        return key;
    }

    // Key pairs on P-256 or of RSA-1024; the private one may derive.
    CK_RV GeneratePair(CK_KEY_TYPE type, Template publicPattern, Template privatePattern,
                       CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey)
    {
        CK_MECHANISM mechanism{type == CKK_EC ? CKM_EC_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        publicPattern.Bool(CKA_TOKEN, false).Bool(CKA_VERIFY, true);
        if (type == CKK_EC)
            publicPattern.Set(CKA_EC_PARAMS, kP256);
        else
            publicPattern.Ulong(CKA_MODULUS_BITS, 1024).Set(CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01});
        privatePattern.Bool(CKA_TOKEN, false).Bool(CKA_SIGN, true).Bool(CKA_DERIVE, true);
        std::vector<CK_ATTRIBUTE> publicList = publicPattern.Attributes();
        std::vector<CK_ATTRIBUTE> privateList = privatePattern.Attributes();
        return m_functions->C_GenerateKeyPair(m_session, &mechanism, publicList.data(), publicList.size(),
                                              privateList.data(), privateList.size(), publicKey, privateKey);
    }
    CK_OBJECT_HANDLE GeneratePrivate(CK_KEY_TYPE type, Protection protection)
    {
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        EXPECT_EQ(GeneratePair(type, Template(), Protect(Template(), protection), &publicKey, &privateKey),
                  CKR_OK);
        return privateKey;
    }

    CK_RV GenerateAes(Template pattern, CK_OBJECT_HANDLE* key)
    {
        CK_MECHANISM mechanism{CKM_AES_KEY_GEN, nullptr, 0};
        pattern.Ulong(CKA_VALUE_LEN, 16).Bool(CKA_ENCRYPT, true);
        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
        return m_functions->C_GenerateKey(m_session, &mechanism, list.data(), list.size(), key);
    }

    // An extractable AES key wrapped under a fresh key-encryption key.
    CK_OBJECT_HANDLE WrappingKey()
    {
        if (!m_kek)
            m_kek = AesKey(Pattern(16, 3), {false, true});
        return m_kek;
    }
    // Made once per test.
    const Bytes& WrappedKey()
    {
        if (!m_wrapped.empty())
            return m_wrapped;
        const CK_OBJECT_HANDLE key = AesKey(Pattern(16, 5), {false, true});
        CK_MECHANISM mechanism{CKM_AES_ECB, nullptr, 0};
        CK_ULONG length = 0;
        EXPECT_EQ(m_functions->C_WrapKey(m_session, &mechanism, WrappingKey(), key, nullptr, &length),
                  CKR_OK);
        Bytes wrapped(length);
        EXPECT_EQ(m_functions->C_WrapKey(m_session, &mechanism, WrappingKey(), key, wrapped.data(), &length),
                  CKR_OK);
        wrapped.resize(length);
        m_wrapped = wrapped;
        return m_wrapped;
    }
    CK_RV Unwrap(Template pattern, CK_OBJECT_HANDLE* key)
    {
        Bytes wrapped = WrappedKey();
        CK_MECHANISM mechanism{CKM_AES_ECB, nullptr, 0};
        pattern.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Bool(CKA_TOKEN, false);
        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
        return m_functions->C_UnwrapKey(m_session, &mechanism, WrappingKey(), wrapped.data(), wrapped.size(),
                                        list.data(), list.size(), key);
    }

    // The objects the unwrap and derive calls need, made once per test
    // (before objects are counted).
    void Prepare()
    {
        WrappedKey();
        if (!m_base)
        {
            CK_OBJECT_HANDLE basePublic = 0, peerPrivate = 0;
            EXPECT_EQ(GeneratePair(CKK_EC, Template(), Template(), &basePublic, &m_base), CKR_OK);
            EXPECT_EQ(GeneratePair(CKK_EC, Template(), Template(), &m_peerPublic, &peerPrivate), CKR_OK);
        }
    }

    // ECDH on P-256 between two generated pairs.
    CK_RV Derive(Template pattern, CK_OBJECT_HANDLE* key)
    {
        Prepare();
        Bytes point = Value(m_peerPublic, CKA_EC_POINT);
        CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, static_cast<CK_ULONG>(point.size()),
                                      point.data()};
        CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &params, sizeof params};
        pattern.Ulong(CKA_CLASS, CKO_SECRET_KEY)
            .Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
            .Bool(CKA_TOKEN, false);
        pattern.Ulong(CKA_VALUE_LEN, 32);
        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
        return m_functions->C_DeriveKey(m_session, &mechanism, m_base, list.data(), list.size(), key);
    }

    static Template EcPrivateTemplate()
    {
        Bytes value = Pattern(32, 11);
        value[0] &= 0x7F;
        Template pattern;
        pattern.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_EC).Bool(CKA_TOKEN, false);
        pattern.Set(CKA_EC_PARAMS, kP256).Set(CKA_VALUE, value).Bool(CKA_SIGN, true);
        return pattern;
    }

    // A key of the kind with the protection asked for.
    CK_OBJECT_HANDLE Make(const KeyKind& kind, Protection protection)
    {
        CK_OBJECT_HANDLE key = 0;
        if (kind.keyClass == CKO_PRIVATE_KEY && kind.origin == Origin::Generated)
            return GeneratePrivate(kind.keyType, protection);
        switch (kind.origin)
        {
        case Origin::Created:
            if (kind.keyClass == CKO_SECRET_KEY)
                return AesKey(Pattern(16, 7), protection, kind.token);
            EXPECT_EQ(Create(Protect(EcPrivateTemplate(), protection), &key), CKR_OK);
            break;
        case Origin::Generated:
            EXPECT_EQ(GenerateAes(Protect(Template().Bool(CKA_TOKEN, kind.token), protection), &key), CKR_OK);
            break;
        case Origin::Unwrapped:
            EXPECT_EQ(Unwrap(Protect(Template(), protection), &key), CKR_OK);
            break;
        case Origin::Derived:
            EXPECT_EQ(Derive(Protect(Template(), protection), &key), CKR_OK);
            break;
        }
        return key;
    }

    // The three history flags as the module reports them.
    std::vector<Bytes> History(CK_OBJECT_HANDLE key)
    {
        return {Value(key, CKA_LOCAL), Value(key, CKA_ALWAYS_SENSITIVE), Value(key, CKA_NEVER_EXTRACTABLE)};
    }

    // Every secret part is withheld: CKR_ATTRIBUTE_SENSITIVE and no length.
    void ExpectWithheld(const KeyKind& kind, CK_OBJECT_HANDLE key)
    {
        for (CK_ATTRIBUTE_TYPE type : SecretParts(kind))
        {
            const Answer answer = Get(key, type);
            EXPECT_EQ(answer.rv, CKR_ATTRIBUTE_SENSITIVE) << std::hex << type;
            EXPECT_EQ(answer.length, kUnavailable) << std::hex << type;
        }
    }

    CK_OBJECT_HANDLE m_kek = 0;
    Bytes m_wrapped;
    unsigned m_ids = 1;
    CK_OBJECT_HANDLE m_base = 0;
    CK_OBJECT_HANDLE m_peerPublic = 0;
};

// ---- The history -------------------------------------------------------------------

TEST_F(ModuleKeyProtection, HistoryRecordsOnlyWhatTheTokenSaw)
{
    const Protection kProtections[] = {{true, false}, {true, true}, {false, false}, {false, true}};
    for (const KeyKind& kind : kKinds)
    {
        for (const Protection& protection : kProtections)
        {
            SCOPED_TRACE(std::string(kind.name) + (protection.sensitive ? " sensitive" : " not sensitive") +
                         (protection.extractable ? " extractable" : " unextractable"));
            const CK_OBJECT_HANDLE key = Make(kind, protection);
            ASSERT_NE(key, 0u);
            const bool generated = kind.origin == Origin::Generated;
            const std::vector<Bytes> expected = {Flag(generated), Flag(generated && protection.sensitive),
                                                 Flag(generated && !protection.extractable)};
            EXPECT_EQ(History(key), expected);

            // A copy is the same key: it carries the original's history.
            CK_OBJECT_HANDLE copy = 0;
            ASSERT_EQ(Copy(key, Template(), &copy), CKR_OK);
            EXPECT_EQ(History(copy), expected);
            EXPECT_EQ(Value(copy, CKA_SENSITIVE), Flag(protection.sensitive));
            EXPECT_EQ(Value(copy, CKA_EXTRACTABLE), Flag(protection.extractable));
        }
    }

    // Public keys have CKA_LOCAL only: true for a generated one.
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(GeneratePair(CKK_EC, Template(), Template(), &publicKey, &privateKey), CKR_OK);
    EXPECT_EQ(Value(publicKey, CKA_LOCAL), Flag(true));
    EXPECT_EQ(Get(publicKey, CKA_SENSITIVE).rv, CKR_ATTRIBUTE_TYPE_INVALID);
    CK_OBJECT_HANDLE imported = 0;
    ASSERT_EQ(Create(Template()
                         .Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
                         .Ulong(CKA_KEY_TYPE, CKK_EC)
                         .Bool(CKA_TOKEN, false)
                         .Set(CKA_EC_PARAMS, kP256)
                         .Set(CKA_EC_POINT, Value(publicKey, CKA_EC_POINT)),
                     &imported),
              CKR_OK);
    EXPECT_EQ(Value(imported, CKA_LOCAL), Flag(false));
}

TEST_F(ModuleKeyProtection, TemplatesCannotClaimAHistory)
{
    const CK_ATTRIBUTE_TYPE kHistory[] = {CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE};
    const Protection protectedKey{true, false};
    const CK_OBJECT_HANDLE generated = Make(kKinds[2], protectedKey);
    const CK_OBJECT_HANDLE imported = Make(kKinds[0], protectedKey);
    Prepare();
    for (CK_ATTRIBUTE_TYPE type : kHistory)
    {
        for (bool value : {true, false})
        {
            SCOPED_TRACE(std::to_string(type) + (value ? " true" : " false"));
            const Template claim = Template().Bool(type, value);
            const CK_ULONG before = ObjectCount();
            CK_OBJECT_HANDLE made = 0;
            Template secret;
            secret.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Bool(CKA_TOKEN, false);
            secret.Set(CKA_VALUE, Pattern(16, 1)).Bool(type, value);
            EXPECT_EQ(Create(Protect(secret, protectedKey), &made), CKR_ATTRIBUTE_READ_ONLY);
            EXPECT_EQ(Create(Protect(EcPrivateTemplate().Bool(type, value), protectedKey), &made),
                      CKR_ATTRIBUTE_READ_ONLY);
            EXPECT_EQ(Copy(imported, claim, &made), CKR_ATTRIBUTE_READ_ONLY);
            EXPECT_EQ(Set(imported, claim), value ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK);
            // The generated key's own record may not be changed either.
            EXPECT_EQ(Set(generated, claim), value ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY);
            // The key-making calls refuse the attributes they set themselves.
            EXPECT_EQ(GenerateAes(Protect(claim, protectedKey), &made), CKR_ATTRIBUTE_TYPE_INVALID);
            CK_OBJECT_HANDLE pairPublic = 0;
            EXPECT_EQ(GeneratePair(CKK_EC, Template(), Protect(claim, protectedKey), &pairPublic, &made),
                      CKR_ATTRIBUTE_TYPE_INVALID);
            EXPECT_EQ(Unwrap(Protect(claim, protectedKey), &made), CKR_ATTRIBUTE_TYPE_INVALID);
            EXPECT_EQ(Derive(Protect(claim, protectedKey), &made), CKR_ATTRIBUTE_TYPE_INVALID);
            EXPECT_EQ(ObjectCount(), before);
            EXPECT_EQ(History(imported), (std::vector<Bytes>{Flag(false), Flag(false), Flag(false)}));
            EXPECT_EQ(History(generated), (std::vector<Bytes>{Flag(true), Flag(true), Flag(true)}));
        }
    }
}

// ---- The latches ---------------------------------------------------------------------

TEST_F(ModuleKeyProtection, ProtectionIsOneWayForEveryKeyKind)
{
    for (const KeyKind& kind : kKinds)
    {
        SCOPED_TRACE(kind.name);
        const CK_ULONG keyType = kind.keyType == CKK_AES ? CKK_GENERIC_SECRET : CKK_AES;
        const CK_ULONG otherClass = kind.keyClass == CKO_SECRET_KEY ? CKO_PRIVATE_KEY : CKO_SECRET_KEY;

        // A sensitive key stays sensitive: not by C_SetAttributeValue, not
        // with an empty value, not in a copy.
        const CK_OBJECT_HANDLE sensitive = Make(kind, {true, true});
        ASSERT_NE(sensitive, 0u);
        const std::vector<Bytes> history = History(sensitive);
        EXPECT_EQ(Set(sensitive, Template().Bool(CKA_SENSITIVE, false)), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(Set(sensitive, Template().Set(CKA_SENSITIVE, {})), CKR_ATTRIBUTE_READ_ONLY);
        // A change refused in part changes nothing.
        EXPECT_EQ(Set(sensitive, Template().Text(CKA_LABEL, "changed").Bool(CKA_SENSITIVE, false)),
                  CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(Value(sensitive, CKA_LABEL), Bytes());
        EXPECT_EQ(Value(sensitive, CKA_SENSITIVE), Flag(true));
        ExpectWithheld(kind, sensitive);
        const CK_ULONG before = ObjectCount();
        CK_OBJECT_HANDLE copy = 0;
        EXPECT_EQ(Copy(sensitive, Template().Bool(CKA_SENSITIVE, false), &copy), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(Copy(sensitive, Template().Set(CKA_SENSITIVE, {}), &copy), CKR_ATTRIBUTE_READ_ONLY);
        // A copy keeps what kind of key it is.
        EXPECT_EQ(Copy(sensitive, Template().Ulong(CKA_KEY_TYPE, keyType), &copy), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(Copy(sensitive, Template().Ulong(CKA_CLASS, otherClass), &copy), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(ObjectCount(), before);
        ASSERT_EQ(Copy(sensitive, Template().Bool(CKA_TOKEN, !kind.token).Text(CKA_LABEL, "copy"), &copy),
                  CKR_OK);
        EXPECT_EQ(Value(copy, CKA_SENSITIVE), Flag(true));
        EXPECT_EQ(Value(copy, CKA_KEY_TYPE), Value(sensitive, CKA_KEY_TYPE));
        EXPECT_EQ(History(copy), history);
        ExpectWithheld(kind, copy);

        // An unextractable key stays unextractable and is never wrapped.
        const CK_OBJECT_HANDLE locked = Make(kind, {false, false});
        ASSERT_NE(locked, 0u);
        EXPECT_EQ(Set(locked, Template().Bool(CKA_EXTRACTABLE, true)), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(Set(locked, Template().Set(CKA_EXTRACTABLE, {})), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(Value(locked, CKA_EXTRACTABLE), Flag(false));
        EXPECT_EQ(Copy(locked, Template().Bool(CKA_EXTRACTABLE, true), &copy), CKR_ATTRIBUTE_READ_ONLY);
        ExpectWithheld(kind, locked);
        CK_MECHANISM wrap{CKM_AES_ECB, nullptr, 0};
        CK_ULONG length = 0;
        EXPECT_EQ(m_functions->C_WrapKey(m_session, &wrap, WrappingKey(), locked, nullptr, &length),
                  CKR_KEY_UNEXTRACTABLE);

        // The way up is open; the history keeps what the key was.
        const CK_OBJECT_HANDLE open = Make(kind, {false, true});
        ASSERT_NE(open, 0u);
        for (CK_ATTRIBUTE_TYPE type : SecretParts(kind))
            EXPECT_FALSE(Value(open, type).empty()) << std::hex << type;
        EXPECT_EQ(Set(open, Template().Bool(CKA_SENSITIVE, true)), CKR_OK);
        EXPECT_EQ(Value(open, CKA_SENSITIVE), Flag(true));
        ExpectWithheld(kind, open);
        EXPECT_EQ(Set(open, Template().Bool(CKA_EXTRACTABLE, false)), CKR_OK);
        EXPECT_EQ(Value(open, CKA_ALWAYS_SENSITIVE), Flag(false));
        EXPECT_EQ(Value(open, CKA_NEVER_EXTRACTABLE), Flag(false));
        EXPECT_EQ(Set(open, Template().Bool(CKA_SENSITIVE, false)), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(Set(open, Template().Bool(CKA_EXTRACTABLE, true)), CKR_ATTRIBUTE_READ_ONLY);

        // A copy may add protection, and its history stays the original's.
        const CK_OBJECT_HANDLE source = Make(kind, {false, true});
        ASSERT_EQ(Copy(source, Template().Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false), &copy),
                  CKR_OK);
        EXPECT_EQ(Value(copy, CKA_SENSITIVE), Flag(true));
        EXPECT_EQ(Value(copy, CKA_EXTRACTABLE), Flag(false));
        EXPECT_EQ(History(copy), History(source));
        ExpectWithheld(kind, copy);
    }
}

// ---- Entries without a value --------------------------------------------------------

TEST_F(ModuleKeyProtection, EntriesWithALengthButNoValueAreRefused)
{
    const CK_OBJECT_HANDLE key = Make(kKinds[0], {false, true});
    ASSERT_NE(key, 0u);
    ASSERT_EQ(Set(key, Template().Text(CKA_LABEL, "kept")), CKR_OK);
    Prepare();
    CK_OBJECT_HANDLE made = 0;

    // The label given as {CKA_LABEL, NULL, 5}, appended to a valid
    // template (the list points into it).
    const auto withNull = [](Template& pattern)
    {
        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
        list.push_back({CKA_LABEL, nullptr, 5});
        return list;
    };
    Template aes;
    aes.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Bool(CKA_TOKEN, false);
    aes.Set(CKA_VALUE, Pattern(16, 2));
    Template publicPattern;
    publicPattern.Bool(CKA_TOKEN, false).Bool(CKA_VERIFY, true).Set(CKA_EC_PARAMS, kP256);
    Template privatePattern;
    privatePattern.Bool(CKA_TOKEN, false).Bool(CKA_SIGN, true);
    Bytes wrapped = WrappedKey();
    Bytes point = Value(m_peerPublic, CKA_EC_POINT);
    ASSERT_FALSE(point.empty());

    struct Case
    {
        const char* name;
        std::function<CK_RV()> call;
    };
    CK_FUNCTION_LIST* f = m_functions;
    const CK_SESSION_HANDLE s = m_session;
    const Case cases[] = {
        {"C_CreateObject",
         [&]
         {
             auto list = withNull(aes);
             return f->C_CreateObject(s, list.data(), list.size(), &made);
         }},
        {"C_SetAttributeValue",
         [&]
         {
             Template none;
             auto list = withNull(none);
             return f->C_SetAttributeValue(s, key, list.data(), list.size());
         }},
        {"C_CopyObject",
         [&]
         {
             Template pattern = Template().Bool(CKA_TOKEN, false);
             auto list = withNull(pattern);
             return f->C_CopyObject(s, key, list.data(), list.size(), &made);
         }},
        {"C_GenerateKey",
         [&]
         {
             CK_MECHANISM mechanism{CKM_AES_KEY_GEN, nullptr, 0};
             Template pattern = Template().Ulong(CKA_VALUE_LEN, 16).Bool(CKA_TOKEN, false);
             auto list = withNull(pattern);
             return f->C_GenerateKey(s, &mechanism, list.data(), list.size(), &made);
         }},
        {"C_GenerateKeyPair public template",
         [&]
         {
             CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
             auto publicList = withNull(publicPattern);
             auto privateList = privatePattern.Attributes();
             CK_OBJECT_HANDLE other = 0;
             return f->C_GenerateKeyPair(s, &mechanism, publicList.data(), publicList.size(),
                                         privateList.data(), privateList.size(), &other, &made);
         }},
        {"C_GenerateKeyPair private template",
         [&]
         {
             CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
             auto publicList = publicPattern.Attributes();
             auto privateList = withNull(privatePattern);
             CK_OBJECT_HANDLE other = 0;
             return f->C_GenerateKeyPair(s, &mechanism, publicList.data(), publicList.size(),
                                         privateList.data(), privateList.size(), &other, &made);
         }},
        {"C_UnwrapKey",
         [&]
         {
             CK_MECHANISM mechanism{CKM_AES_ECB, nullptr, 0};
             Template pattern = Template()
                                    .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                                    .Ulong(CKA_KEY_TYPE, CKK_AES)
                                    .Bool(CKA_TOKEN, false);
             auto list = withNull(pattern);
             return f->C_UnwrapKey(s, &mechanism, WrappingKey(), wrapped.data(), wrapped.size(), list.data(),
                                   list.size(), &made);
         }},
        {"C_DeriveKey",
         [&]
         {
             CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, static_cast<CK_ULONG>(point.size()),
                                           point.data()};
             CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &params, sizeof params};
             Template pattern = Template()
                                    .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                                    .Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
                                    .Bool(CKA_TOKEN, false)
                                    .Ulong(CKA_VALUE_LEN, 32);
             auto list = withNull(pattern);
             return f->C_DeriveKey(s, &mechanism, m_base, list.data(), list.size(), &made);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CK_ULONG before = ObjectCount();
        EXPECT_EQ(c.call(), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(ObjectCount(), before);
        EXPECT_EQ(Value(key, CKA_LABEL), p11test::Text("kept"));
    }
}

} // namespace
