// The attribute table walked row by row through the loaded module, on the
// in-memory session token: what C_CreateObject, C_SetAttributeValue,
// C_CopyObject, C_GenerateKey and C_GenerateKeyPair take of each type, what
// C_GetAttributeValue withholds from protected keys, and how the trace
// shows each type's values.  The expectations come from the rows, so a row
// that changes is checked by the same walk.
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/frontend/TemplateSupport.h"
#include "pkcs11/objects/AttributeTable.h"
#include "pkcs11/objects/CAttributes.h"
#include "support/TraceCapture.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

using p11test::Template;
using Bytes = std::vector<uint8_t>;

// C_GetAttributeValue reports this all-ones length for a value it will not or cannot give, so 0
// still means a readable but empty value.
constexpr CK_ULONG kUnanswered = ~CK_ULONG(0);
// The DER OID of P-256.
const Bytes kP256{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// A key value that is neither text nor a ';' (labels lose those).
const Bytes kAesValue{0x8E, 0x11, 0xA0, 0x4F, 0x93, 0x27, 0xC5, 0x6D,
                      0x02, 0xB8, 0x71, 0xE4, 0x19, 0xDA, 0x36, 0x5C};

// Copies the in-memory form of a CK_ULONG, so width and byte order are the platform's: on a 64-bit
// little-endian machine 16 becomes 10 followed by seven zero bytes.
Bytes Ulong(CK_ULONG value)
{
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// A value of the row's size: false, 16, or 16 bytes of any length type.
Bytes ValueFor(const AttributeRow& row)
{
    switch (row.size)
    {
    case AttributeSize::Flag:
        return {0};
    case AttributeSize::Word:
        // 16 is a valid AES key length in bytes, equal to the CKA_VALUE_LEN the generate test
        // passes and to the size of kAesValue, so a length given through this value agrees with
        // both.
        return Ulong(16);
    case AttributeSize::Any:
        break;
    }
    return kAesValue;
}

// Another value of the same size.
Bytes OtherValue(const AttributeRow& row, const Bytes& current)
{
    // Flips the flag, with an empty value counting as false: empty or 0 gives 1, anything else
    // gives 0.
    if (row.size == AttributeSize::Flag)
        return {static_cast<uint8_t>(current.empty() || current[0] == 0 ? 1 : 0)};
    // Picked without looking at current; it differs from the 16 that ValueFor writes.
    if (row.size == AttributeSize::Word)
        return Ulong(0x4711);
    // One byte longer than current, so it differs whatever current holds: 16 bytes become 17, and
    // an empty value becomes the single byte 5A.
    Bytes other = current;
    other.push_back(0x5A);
    return other;
}

// Labels a row for SCOPED_TRACE, so that a failure inside a walk tells which row it came from;
// type 0x11 reads "type 0x11".
std::string Name(const AttributeRow& row)
{
    char text[32];
    std::snprintf(text, sizeof text, "type 0x%lX", static_cast<unsigned long>(row.type));
    return text;
}

// Two upper-case digits for each byte and no separators, high half first: 8E 11 gives "8E11". The
// form has to match the trace's own, or the checks that a value is absent would pass without
// proving anything.
std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

// A session AES key with its value, as C_CreateObject takes it.
Template AesKey()
{
    // Sets neither CKA_SENSITIVE nor CKA_EXTRACTABLE, so a test that depends on one of them adds
    // it to its own copy.
    Template pattern;
    pattern.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Bool(CKA_TOKEN, false);
    pattern.Set(CKA_VALUE, kAesValue);
    return pattern;
}

// Drives the module through m_functions and m_session, which the base fixture provides. The
// helpers take templates by value, so a caller can pass a temporary chain and the template lives
// until the module call has returned.
class ModuleAttributeTable : public SoftTokenModuleTest
{
protected:
    void SetUp() override
    {
        SoftTokenModuleTest::SetUp();
        Start();
    }

    CK_RV Create(Template pattern, CK_OBJECT_HANDLE* handle = nullptr)
    {
        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
        CK_OBJECT_HANDLE ignored = 0;
        // A caller that wants only the return code passes no handle; the module still gets a valid
        // place to write one.
        return m_functions->C_CreateObject(m_session, list.data(), list.size(), handle ? handle : &ignored);
    }
    CK_RV Copy(CK_OBJECT_HANDLE original, Template pattern, CK_OBJECT_HANDLE* handle = nullptr)
    {
        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
        CK_OBJECT_HANDLE ignored = 0;
        return m_functions->C_CopyObject(m_session, original, list.data(), list.size(),
                                         handle ? handle : &ignored);
    }
    CK_RV Set(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes value)
    {
        // CK_ATTRIBUTE holds a non-const pointer, which the by-value parameter can supply. With
        // one entry in the template, the return code speaks for this type alone.
        CK_ATTRIBUTE entry{type, value.data(), value.size()};
        return m_functions->C_SetAttributeValue(m_session, object, &entry, 1);
    }
    // The answer of C_GetAttributeValue asking for the length of one type.
    CK_RV Ask(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_ULONG* length)
    {
        // A null pValue asks for the length only. The length starts at 0, so a later all-ones
        // answer must have been written by the module.
        CK_ATTRIBUTE entry{type, nullptr, 0};
        const CK_RV rv = m_functions->C_GetAttributeValue(m_session, object, &entry, 1);
        *length = entry.ulValueLen;
        return rv;
    }
    // The curve comes from CKA_EC_PARAMS in the public template, as the mechanism has no
    // parameter. The public handle is dropped and the private one goes to m_privateKey, which is
    // meaningful only after CKR_OK.
    CK_RV GenerateKeyPair(Template publicPattern, Template privatePattern)
    {
        CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        std::vector<CK_ATTRIBUTE> publicList = publicPattern.Attributes();
        std::vector<CK_ATTRIBUTE> privateList = privatePattern.Attributes();
        CK_OBJECT_HANDLE publicKey = 0;
        return m_functions->C_GenerateKeyPair(m_session, &mechanism, publicList.data(), publicList.size(),
                                              privateList.data(), privateList.size(), &publicKey,
                                              &m_privateKey);
    }

    // Every type of a kind's object answers C_GetAttributeValue as its row
    // says for a protected key: withheld for its class or a key's secret
    // gives CKR_ATTRIBUTE_SENSITIVE, the others are read.
    void ExpectWithheldAsTheRowsSay(CK_OBJECT_HANDLE object, ObjectKind kind)
    {
        for (const AttributeRow& row : AttributeRows())
        {
            // A row without a default for this kind is not an attribute of the object, so neither
            // expected answer applies.
            if (row.DefaultIn(kind) == AttributeDefault::None)
                continue;
            SCOPED_TRACE(Name(row));
            // Either cause is enough: the row's mask names this object's class, or the row is
            // marked as key secret whatever the class.
            const bool withheld = (row.withheld & ObjectKindClassBit(kind)) || row.Has(kRuleKeySecret);
            CK_ULONG length = 0;
            const CK_RV rv = Ask(object, row.type, &length);
            if (withheld)
            {
                EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
                // The length is held back along with the value, so a refusal does not reveal how
                // long the secret is.
                EXPECT_EQ(length, kUnanswered);
            }
            else
            {
                EXPECT_EQ(rv, CKR_OK);
                EXPECT_NE(length, kUnanswered);
            }
        }
    }

    CK_OBJECT_HANDLE m_privateKey = 0;
};

TEST_F(ModuleAttributeTable, CreateObjectTakesWhatTheRowsAllowAndNothingElse)
{
    for (const AttributeRow& row : AttributeRows())
    {
        // The class and key type say what the object is; they are the template.
        if (row.Has(kRuleObjectKind))
            continue;
        SCOPED_TRACE(Name(row));
        if (row.size != AttributeSize::Any)
        {
            // Three bytes fit neither a one-byte flag nor a CK_ULONG. This is expected even of
            // rows that creation refuses or the key lacks, so the size has to be checked before
            // those rules.
            EXPECT_EQ(Create(AesKey().Set(row.type, Bytes{1, 2, 3})), CKR_ATTRIBUTE_VALUE_INVALID);
        }

        // Drops the lines of the wrong-size attempt, so the count at the end of the pass covers
        // this creation alone.
        TraceLines::Instance().Clear();
        CK_OBJECT_HANDLE object = 0;
        const Bytes value = ValueFor(row);
        const CK_RV rv = Create(AesKey().Set(row.type, value), &object);
        // The order matters for a row that is both barred from creation and absent from secret
        // keys: it must answer read-only, not type invalid.
        if (row.Has(kRuleNoCreate))
        {
            EXPECT_EQ(rv, CKR_ATTRIBUTE_READ_ONLY);
        }
        else if (row.DefaultIn(ObjectKind::Secret) == AttributeDefault::None)
        {
            EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);
        }
        else
        {
            ASSERT_EQ(rv, CKR_OK);
            EXPECT_EQ(ReadAttribute(m_session, object, row.type), value);
        }
        // The template of C_CreateObject is traced: the key's value never.
        if (row.trace == AttributeTrace::Hidden || row.trace == AttributeTrace::HiddenUnlessPublic)
        {
            // Limited to hidden rows because a row of any length was given the same 16 bytes,
            // which a row traced openly may show. The object is a secret key, so
            // HiddenUnlessPublic counts as hidden here.
            EXPECT_EQ(TraceLines::Instance().Count(Hex(kAesValue)), 0u);
        }
    }
}

TEST_F(ModuleAttributeTable, ReadOnlyRowsCannotBeSet)
{
    for (const AttributeRow& row : AttributeRows())
    {
        if (row.DefaultIn(ObjectKind::Secret) == AttributeDefault::None)
            continue;
        SCOPED_TRACE(Name(row));
        // A fresh extractable key for each row: some changes are one-way.
        CK_OBJECT_HANDLE object = 0;
        ASSERT_EQ(Create(AesKey(), &object), CKR_OK);
        const Bytes current = ReadAttribute(m_session, object, row.type);
        // The new value keeps the size the row demands, so a refusal comes from the read-only rule
        // and not from a size check.
        const CK_RV rv = Set(object, row.type, OtherValue(row, current));
        // readOnly is a mask by object class, and only the secret key's bit matters for this
        // object.
        if (row.readOnly & kInSecretKey)
        {
            EXPECT_EQ(rv, CKR_ATTRIBUTE_READ_ONLY);
            // A refused change must also leave the stored value as it was.
            EXPECT_EQ(ReadAttribute(m_session, object, row.type), current);
        }
        else
        {
            EXPECT_EQ(rv, CKR_OK);
        }
    }
}

TEST_F(ModuleAttributeTable, ProtectedKeysWithholdTheRowsThatSaySo)
{
    CK_OBJECT_HANDLE readable = 0;
    ASSERT_EQ(Create(AesKey().Bool(CKA_EXTRACTABLE, true), &readable), CKR_OK);
    // The control case: the same key without protection gives its value, so the refusals below are
    // due to the protection.
    EXPECT_EQ(ReadAttribute(m_session, readable, CKA_VALUE), kAesValue);

    for (const char* protection : {"sensitive", "unextractable"})
    {
        SCOPED_TRACE(protection);
        const bool sensitive = std::string(protection) == "sensitive";
        Template pattern = AesKey();
        // The one flag picks both the type and its value: "sensitive" sets CKA_SENSITIVE to true,
        // "unextractable" sets CKA_EXTRACTABLE to false. Each protection is thus tried alone.
        pattern.Bool(sensitive ? CKA_SENSITIVE : CKA_EXTRACTABLE, sensitive);
        CK_OBJECT_HANDLE secret = 0;
        ASSERT_EQ(Create(pattern, &secret), CKR_OK);
        ExpectWithheldAsTheRowsSay(secret, ObjectKind::Secret);

        Template privatePattern;
        privatePattern.Bool(CKA_TOKEN, false).Bool(sensitive ? CKA_SENSITIVE : CKA_EXTRACTABLE, sensitive);
        ASSERT_EQ(
            GenerateKeyPair(Template().Bool(CKA_TOKEN, false).Set(CKA_EC_PARAMS, kP256), privatePattern),
            CKR_OK);
        ExpectWithheldAsTheRowsSay(m_privateKey, ObjectKind::PrivateEc);
    }
}

TEST_F(ModuleAttributeTable, RsaPrivatePartsAreWithheld)
{
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    Template publicPattern;
    // The exponent is a big-endian number: 01 00 01 is 65537.
    publicPattern.Bool(CKA_TOKEN, false).Ulong(CKA_MODULUS_BITS, 1024).Set(CKA_PUBLIC_EXPONENT, {1, 0, 1});
    Template privatePattern;
    privatePattern.Bool(CKA_TOKEN, false).Bool(CKA_SENSITIVE, true);
    std::vector<CK_ATTRIBUTE> publicList = publicPattern.Attributes();
    std::vector<CK_ATTRIBUTE> privateList = privatePattern.Attributes();
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(m_functions->C_GenerateKeyPair(m_session, &mechanism, publicList.data(), publicList.size(),
                                             privateList.data(), privateList.size(), &publicKey, &privateKey),
              CKR_OK);
    ExpectWithheldAsTheRowsSay(privateKey, ObjectKind::PrivateRsa);
    // The public half goes through the same walk, so its rows must stay readable unless they
    // withhold for its own class, even though the private half is sensitive.
    ExpectWithheldAsTheRowsSay(publicKey, ObjectKind::PublicRsa);
}

TEST_F(ModuleAttributeTable, GenerateRefusesTheRowsItSetsItself)
{
    // The refusal is CKR_ATTRIBUTE_TYPE_INVALID, as for a type the key
    // does not have; the trace tells the two apart.
    const std::string refused = "Pkcs11 - At least one specified attribute should not be specified";
    // The three messages differ before the word "attribute", so none contains another and each
    // count sees only its own refusal.
    const std::string refusedPublic =
        "Pkcs11 - At least one specified public attribute should not be specified";
    const std::string refusedPrivate =
        "Pkcs11 - At least one specified private attribute should not be specified";
    CK_MECHANISM mechanism{CKM_AES_KEY_GEN, nullptr, 0};
    Template plain;
    plain.Bool(CKA_TOKEN, false);
    Template ecPublic = Template(plain).Set(CKA_EC_PARAMS, kP256);
    for (const AttributeRow& row : AttributeRows())
    {
        SCOPED_TRACE(Name(row));
        const bool forbidden = row.Has(kRuleNoGenerate);
        TraceLines::Instance().Clear();
        // AES generation needs a key length, so it is given beside the row under test.
        Template pattern = Template(plain).Ulong(CKA_VALUE_LEN, 16).Set(row.type, ValueFor(row));
        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
        CK_OBJECT_HANDLE key = 0;
        const CK_RV rv = m_functions->C_GenerateKey(m_session, &mechanism, list.data(), list.size(), &key);
        // Checked for every row whatever the return code: an allowed row may still fail for
        // another reason, but never with this message.
        EXPECT_EQ(TraceLines::Instance().Count(refused), forbidden ? 1u : 0u);
        if (forbidden)
        {
            EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);
        }
        else if (!row.Has(kRuleObjectKind) && row.DefaultIn(ObjectKind::Secret) != AttributeDefault::None)
        {
            // Class and key type are left out because ValueFor's 16 does not describe an AES
            // secret key; for types the key lacks only the trace is checked.
            EXPECT_EQ(rv, CKR_OK);
        }

        // A key pair's templates are checked before the mechanism runs.
        Template named = Template(plain).Set(row.type, ValueFor(row));
        TraceLines::Instance().Clear();
        // The row goes into the public template first and the private one next, with the other
        // left plain, so each message is tied to the template that caused it.
        const CK_RV publicRv = GenerateKeyPair(Template(ecPublic).Set(row.type, ValueFor(row)), plain);
        EXPECT_EQ(TraceLines::Instance().Count(refusedPublic), forbidden ? 1u : 0u);
        TraceLines::Instance().Clear();
        const CK_RV privateRv = GenerateKeyPair(ecPublic, named);
        EXPECT_EQ(TraceLines::Instance().Count(refusedPrivate), forbidden ? 1u : 0u);
        if (forbidden)
        {
            EXPECT_EQ(publicRv, CKR_ATTRIBUTE_TYPE_INVALID);
            EXPECT_EQ(privateRv, CKR_ATTRIBUTE_TYPE_INVALID);
        }
    }
}

TEST_F(ModuleAttributeTable, CopyKeepsTheKindRefusesTheHistoryAndRebuildsWhatIsNotCopied)
{
    for (const AttributeRow& row : AttributeRows())
    {
        SCOPED_TRACE(Name(row));
        CK_OBJECT_HANDLE original = 0;
        const bool inKey = row.DefaultIn(ObjectKind::Secret) != AttributeDefault::None;
        // Tells whether the row's value can be put in the creation template at all; otherwise the
        // original keeps the value the module gave it.
        const bool given = inKey && !row.Has(kRuleNoCreate) && !row.Has(kRuleObjectKind);
        Template made = AesKey().Bool(CKA_EXTRACTABLE, false);
        // CKA_EXTRACTABLE is already in the template as false, the same value ValueFor gives a
        // flag.
        if (given && row.type != CKA_EXTRACTABLE)
            made.Set(row.type, ValueFor(row));
        ASSERT_EQ(Create(made, &original), CKR_OK);

        const Bytes current = ReadAttribute(m_session, original, row.type);
        CK_OBJECT_HANDLE copy = 0;
        const CK_RV rv = Copy(original, Template().Set(row.type, OtherValue(row, current)), &copy);
        // Read-only is tested first, so a row that also carries kRuleNoCopy must still answer
        // read-only. A row with none of these rules has its return code left unchecked.
        if (row.Has(kRuleNoCreate) || row.Has(kRuleObjectKind))
        {
            EXPECT_EQ(rv, CKR_ATTRIBUTE_READ_ONLY);
        }
        else if (row.Has(kRuleNoCopy))
        {
            EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID);
        }

        // A copy without a template carries the original's values, except
        // those it makes again like a new object of its own.
        if (!given)
            continue;
        ASSERT_EQ(Copy(original, Template(), &copy), CKR_OK);
        if (row.Has(kRuleNotCopied))
        {
            CK_OBJECT_HANDLE fresh = 0;
            ASSERT_EQ(Create(AesKey().Bool(CKA_EXTRACTABLE, false), &fresh), CKR_OK);
            // Compared with a new key and not with the original, since the value must be made
            // afresh and not carried over.
            EXPECT_EQ(ReadAttribute(m_session, copy, row.type), ReadAttribute(m_session, fresh, row.type));
        }
        else if (!row.Has(kRuleKeySecret))
        {
            // Key secrets are skipped because the original and its copy are unextractable and
            // withhold them, leaving nothing to compare.
            EXPECT_EQ(ReadAttribute(m_session, copy, row.type), current);
        }
    }
}

// ---- The trace mask ---------------------------------------------------------------

// Whether one traced template shows a value of the row: the rows' trace
// column against a private key's template (sensitive) and a public key's.
TEST(AttributeTableTrace, EveryRowIsMaskedAsItsTraceColumnSays)
{
    const Bytes secret = kAesValue;
    for (const AttributeRow& row : AttributeRows())
    {
        if (row.type == CKA_CLASS || row.type == CKA_PRIVATE)
            continue;
        SCOPED_TRACE(Name(row));
        const Bytes value = row.size == AttributeSize::Any ? secret : ValueFor(row);
        for (CK_OBJECT_CLASS objectClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY})
        {
            const bool sensitive = objectClass == CKO_PRIVATE_KEY;
            // The class entry comes first and differs in each pass, so the same row is traced once
            // as part of a private key and once as part of a public key.
            CK_ATTRIBUTE entries[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                      {row.type, const_cast<uint8_t*>(value.data()), value.size()}};
            // Made anew in each pass, so the checks see the lines of this one template.
            TraceCapture trace;
            TraceAttributeTemplate(entries, 2);
            bool shown = true;
            switch (row.trace)
            {
            case AttributeTrace::Hidden:
                shown = false;
                break;
            case AttributeTrace::HiddenUnlessPublic:
                shown = !sensitive;
                break;
            case AttributeTrace::Masked:
                // Masking covers only values of any length: in a private key's template a false
                // flag still reads "value: 0x00", while a 16-byte value is masked.
                shown = !sensitive || row.size != AttributeSize::Any;
                break;
            case AttributeTrace::Public:
                break;
            }
            EXPECT_EQ(trace.Contains("value: 0x" + Hex(value)), shown) << objectClass << "\n" << trace.All();
            if (row.trace == AttributeTrace::Hidden ||
                (!shown && row.trace == AttributeTrace::HiddenUnlessPublic))
            {
                // Hidden and masked values leave different marks, asterisks or tildes, so a row
                // handled by the wrong rule fails even though its value stays out of the trace.
                EXPECT_TRUE(trace.Contains("value: ********")) << trace.All();
            }
            if (!shown && row.trace == AttributeTrace::Masked)
            {
                EXPECT_TRUE(trace.Contains("value: 0x~~~~")) << trace.All();
            }
        }
    }
}

} // namespace
