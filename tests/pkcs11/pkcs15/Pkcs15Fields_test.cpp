// What the PKCS#15 coder makes of particular samples: the fields of
// decoded records, the flag mappers, the bit string writer (checked by
// OpenSSL's decoder), security conditions and the directory files.
#include "pkcs11/pkcs15/Pkcs15Vectors.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>

using namespace pkcs15test;

namespace
{

// A sample that is not found is reported but does not stop the test, which goes on with empty
// bytes. Callers must keep the returned vector in a variable for as long as they read the decoded
// record, since its fields point into these bytes.
Bytes Load(const std::string& structure, const std::string& name)
{
    const Vector v = FindVector(structure, name);
    EXPECT_FALSE(v.name.empty()) << structure << "/" << name << " missing";
    return v.data;
}

TEST(Pkcs15Keys, PrivateRsaSampleFields)
{
    Bytes data = Load("prkdf", "rsa-sample");
    Pkcs15PrivateKeyObject key;
    ASSERT_EQ(CDerPkcs15::DecodePrivateKeyObject(&key, data.data(), data.size()), kDerOk);
    EXPECT_EQ(key.kind, kPkcs15KeyRsa);
    EXPECT_EQ(Text(key.common.label), "Key");
    EXPECT_EQ(ToHex(key.key.iD), "45");
    // The bytes of a bit string are held without the leading count of unused bits. Bits count from
    // the top of the first byte, so 0x40 is bit 1, decrypt in the PKCS#15 usage flags.
    EXPECT_EQ(ToHex(key.key.usage), "40");
    EXPECT_EQ(key.key.native.value, 1u);
    EXPECT_EQ(key.key.native.present, 1u);
    EXPECT_EQ(key.rsa.modulusLength.value, 2048u);
    EXPECT_EQ(ToHex(key.rsa.value.reference.path.efidOrPath), "3f005015");
    EXPECT_EQ(key.rsa.keyInfo.kind, 0u);
    // Fields point into the input, they are not copies.
    EXPECT_GE(key.common.label.data, data.data());
    EXPECT_LT(key.common.label.data, data.data() + data.size());

    // Must start at zero, since the mapper ORs its flags into the word. The decrypt bit comes out
    // as kFlagEncrypt: encrypt and decrypt share one flag.
    uint64_t word = 0;
    CDerPkcs15::KeyUsageToFlags(key.key.usage, &word);
    EXPECT_EQ(word, CDerPkcs15::kFlagEncrypt);
}

TEST(Pkcs15Keys, KeyInfoKindsAndEcForms)
{
    Bytes integer = Load("prkdf", "rsa-keyinfo-integer");
    Pkcs15PrivateKeyObject key;
    ASSERT_EQ(CDerPkcs15::DecodePrivateKeyObject(&key, integer.data(), integer.size()), kDerOk);
    EXPECT_EQ(key.rsa.keyInfo.kind, 2u);
    // The key info is kept as a whole element, tag 02, length 01, value 03, and not as the bare
    // number 3.
    EXPECT_EQ(ToHex(key.rsa.keyInfo.value), "020103");

    // The same record is decoded into again and again here, so each decode has to replace what the
    // one before left. The expected path is three file identifiers of two bytes: 3f00, 5015, 4402.
    for (const char* name : {"ec-key", "ec-inner-a0"})
    {
        Bytes ec = Load("prkdf", name);
        ASSERT_EQ(CDerPkcs15::DecodePrivateKeyObject(&key, ec.data(), ec.size()), kDerOk) << name;
        EXPECT_EQ(key.kind, kPkcs15KeyEc) << name;
        EXPECT_EQ(ToHex(key.ec.value.reference.path.efidOrPath), "3f0050154402") << name;
    }

    Bytes bad = Load("prkdf", "unsupported-a1");
    EXPECT_EQ(CDerPkcs15::DecodePrivateKeyObject(&key, bad.data(), bad.size()), -6);
    // The record still held an EC key from the loop above. The refused decode marks it as failed,
    // so the old kind cannot be taken for a result.
    EXPECT_EQ(key.kind, kPkcs15KeyFailed);
    uint64_t length = 16;
    uint8_t out[16];
    // Encoding a failed record succeeds and writes nothing: length goes in as the capacity, 16,
    // and comes out as 0. Callers must therefore look at the length and not only at the return
    // code.
    EXPECT_EQ(CDerPkcs15::EncodePrivateKeyObject(key, out, &length), kDerOk);
    EXPECT_EQ(length, 0u);

    Bytes secret = Load("skdf", "des");
    Pkcs15SecretKeyObject des;
    ASSERT_EQ(CDerPkcs15::DecodeSecretKeyObject(&des, secret.data(), secret.size()), kDerOk);
    EXPECT_EQ(des.kind, 4u);
    // The length is in bits: 128 is a key of 16 bytes.
    EXPECT_EQ(des.keyLen.value, 128u);
    EXPECT_EQ(ToHex(des.value.reference.path.efidOrPath), "3f0050154600");
}

TEST(Pkcs15Keys, CommonKeyAttributeEdges)
{
    TraceCapture trace;
    Bytes onlyId = Load("keyattributes", "only-id");
    Pkcs15CommonKeyAttributes key;
    // This decoder takes the contents of the element, so the tag and the one-byte length are
    // skipped. The offset of 2 holds only while the contents are shorter than 128 bytes; longer
    // ones need more length bytes.
    EXPECT_EQ(CDerPkcs15::DecodeCommonKeyAttributes(&key, onlyId.data() + 2, onlyId.size() - 2), -3);
    EXPECT_TRUE(trace.Contains("DerPkcs15 - Key usage flags are missing"));

    Bytes nativeFalse = Load("keyattributes", "native-false");
    ASSERT_EQ(CDerPkcs15::DecodeCommonKeyAttributes(&key, nativeFalse.data() + 2, nativeFalse.size() - 2),
              kDerOk);
    EXPECT_EQ(key.native.value, 0u);
    EXPECT_EQ(key.keyReference.value, 2u);
    uint64_t word = 0;
    CDerPkcs15::KeyAccessToFlags(key.accessFlags, &word);
    // Two of these flags come from bits that are set. kFlagNotExtractable comes from the
    // extractable bit being clear, so even an empty bit string yields it, as the mapper cases
    // further down show.
    EXPECT_EQ(word, CDerPkcs15::kFlagSensitive | CDerPkcs15::kFlagNeverExtractable |
                        CDerPkcs15::kFlagNotExtractable);
}

TEST(Pkcs15Objects, CertificatesDataAndPins)
{
    Bytes attribute = Load("cdf", "attribute-tag");
    Pkcs15CertificateObject cert;
    // One certificate record serves both samples, so the second decode must leave nothing of the
    // first behind.
    ASSERT_EQ(CDerPkcs15::DecodeCertificateObject(&cert, attribute.data(), attribute.size()), kDerOk);
    EXPECT_EQ(cert.kind, kPkcs15CertificateX509);
    EXPECT_NE(cert.subject.length, 0u);

    Bytes full = Load("cdf", "x509-full");
    ASSERT_EQ(CDerPkcs15::DecodeCertificateObject(&cert, full.data(), full.size()), kDerOk);
    EXPECT_EQ(cert.certificate.authority.value, 1u);
    EXPECT_EQ(ToHex(cert.serialNumber), "1234"); // the serial OpenSSL was given: 4660

    Bytes oid = Load("dodf", "oid");
    Pkcs15DataObject data;
    ASSERT_EQ(CDerPkcs15::DecodeDataObject(&data, oid.data(), oid.size()), kDerOk);
    // For this kind the identifier and the value both sit in oidDo; the other kinds use data.value
    // instead.
    EXPECT_EQ(data.kind, kPkcs15DataOid);
    EXPECT_STREQ(data.oidDo.idText, "1.3.6.1.4.1.99.1");
    EXPECT_EQ(ToHex(data.oidDo.value.reference.path.efidOrPath), "3f0050154702");

    // A url or a direct value is kept whole, so that writing the directory
    // back loses nothing.
    for (const char* name : {"url-value", "direct-value", "oid-url-value"})
    {
        Bytes kept = Load("dodf", name);
        ASSERT_EQ(CDerPkcs15::DecodeDataObject(&data, kept.data(), kept.size()), kDerOk) << name;
        // Where the value lies depends on the kind: "oid-url-value" has it inside oidDo, a sample
        // of another kind directly in the record. Reading the wrong member would test a value this
        // decode did not fill.
        const Pkcs15ObjectValue& value = data.kind == kPkcs15DataOid ? data.oidDo.value : data.value;
        EXPECT_EQ(value.kind, kPkcs15ValueKept) << name;
        // A kept value has no path, so code that wants to select a file must look at the kind
        // before it uses the reference.
        EXPECT_EQ(value.reference.path.efidOrPath.length, 0u) << name;
    }

    Bytes pinFull = Load("aodf", "pin-full");
    Pkcs15AuthObject pin;
    ASSERT_EQ(CDerPkcs15::DecodeAuthObject(&pin, pinFull.data(), pinFull.size()), kDerOk);
    EXPECT_EQ(pin.kind, 1u);
    EXPECT_EQ(ToHex(pin.authId), "01");
    // Counted from the top of the first byte, 0x0c sets bits 4 and 5, and 0x40 in the second byte
    // sets bit 9. Flags beyond bit 7 therefore need the second byte.
    EXPECT_EQ(ToHex(pin.pin.pinFlags), "0c40");
    EXPECT_EQ(pin.pin.pinType.value, 1u);
    EXPECT_EQ(pin.pin.minLength.value, 4u);
    EXPECT_EQ(pin.pin.storedLength.value, 8u);
    EXPECT_EQ(pin.pin.maxLength.value, 8u);
    // The reference has the top bit of its byte set, so a sign-extended reading would show up
    // here: the value must be 129, not a negative number turned into a huge one.
    EXPECT_EQ(pin.pin.pinReference.value, 0x81u);
    EXPECT_EQ(pin.pin.pinReference.present, 1u);
    EXPECT_EQ(ToHex(pin.pin.padChar), "ff");
    EXPECT_EQ(Text(pin.pin.lastPinChange), "20261217000000Z");
    EXPECT_EQ(ToHex(pin.pin.path.efidOrPath), "3f005015");

    Bytes noReference = Load("aodf", "pin-no-reference");
    ASSERT_EQ(CDerPkcs15::DecodeAuthObject(&pin, noReference.data(), noReference.size()), kDerOk);
    // An absent reference reads as 0, the same value as an explicit reference 0. Only the present
    // field tells the two apart.
    EXPECT_EQ(pin.pin.pinReference.value, 0u);
    EXPECT_EQ(pin.pin.pinReference.present, 0u);

    Bytes biometric = Load("aodf", "biometric");
    EXPECT_EQ(CDerPkcs15::DecodeAuthObject(&pin, biometric.data(), biometric.size()), -3);
    // The record was filled by the decodes before. A refused object clears it, so the kind and
    // identifier of the previous PIN cannot be mistaken for its own.
    EXPECT_EQ(pin.kind, 0u);
    EXPECT_EQ(pin.authId.length, 0u);
}

TEST(Pkcs15Values, UrlIsKeptInObjectValueAndRefusedAsReference)
{
    // A PrintableString with tag 13, length 3 and the text "a:b". The object value keeps all five
    // bytes, header included, while the reference decoder refuses the same input with -6.
    const uint8_t url[] = {0x13, 0x03, 'a', ':', 'b'};
    Pkcs15ObjectValue value;
    EXPECT_EQ(CDerPkcs15::DecodeObjectValue(&value, url, sizeof(url)), kDerOk);
    EXPECT_EQ(value.kind, kPkcs15ValueKept);
    EXPECT_EQ(value.original.length, sizeof(url));
    Pkcs15ReferencedValue reference;
    EXPECT_EQ(CDerPkcs15::DecodeReferencedValue(&reference, url, sizeof(url)), -6);
}

TEST(Pkcs15BitString, WrittenFormsAreAcceptedByOpenSsl)
{
    struct Case
    {
        Bytes bits;
        std::string element;
    };
    // Trailing zero bytes go first, then the zero bits of the last remaining byte are counted as
    // unused. For 06 C0 00 the last byte is dropped and C0 ends in six zero bits, giving 03 03 06
    // 06 c0; FF 00 becomes 03 02 00 ff. DER asks for this shortest form when the bits are named
    // flags.
    const Case cases[] = {
        {{}, "030100"},           {{0x00}, "030100"}, // no bit set: 03 01 00, never 03 02 08 00
        {{0x00, 0x00}, "030100"}, {{0x80}, "03020780"},       {{0x06, 0xC0, 0x00}, "03030606c0"},
        {{0x01}, "03020001"},     {{0xFF, 0x00}, "030200ff"}, {{0x22, 0x40}, "0303062240"},
    };
    for (const Case& c : cases)
    {
        const std::string& want = c.element;
        uint8_t out[16];
        uint64_t length = sizeof(out);
        // length goes in as the capacity and comes out as the number of bytes written.
        ASSERT_EQ(DerEncodeBitString(DerValue{c.bits.data(), c.bits.size()}, out, &length), kDerOk) << want;
        EXPECT_EQ(ToHex(out, length), want);
        const unsigned char* p = out;
        ASN1_BIT_STRING* parsed = d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(length));
        ASSERT_NE(parsed, nullptr) << want << " refused by OpenSSL";
        // The parser moves p past what it read, so this proves that it used the whole element and
        // not just a valid beginning.
        EXPECT_EQ(p, out + length);
        ASN1_BIT_STRING_free(parsed);
        // One byte less than the element never suffices.
        uint64_t small = length - 1;
        // Only the stated capacity is short, for example 2 for the three bytes of 03 01 00; the
        // array itself still has 16 bytes. The answer must be -5, the code for a buffer that is
        // too small.
        EXPECT_EQ(DerEncodeBitString(DerValue{c.bits.data(), c.bits.size()}, out, &small), -5) << want;
    }
    // Both forms of "no bits" are read as no bits.
    for (const char* hex : {"030100", "03020800"})
    {
        // These bytes are contents without an outer sequence, so no header is skipped. The second
        // form claims 8 unused bits, more than the 7 that the encoding rules allow, but reading
        // accepts it.
        Bytes contents = FromHex(hex);
        Pkcs15CommonObjectAttributes attributes;
        ASSERT_EQ(CDerPkcs15::DecodeCommonObjectAttributes(&attributes, contents.data(), contents.size()),
                  kDerOk);
        uint64_t word = 0;
        CDerPkcs15::ObjectFlagsToFlags(attributes.flags, &word);
        EXPECT_EQ(word, 0u) << hex;
    }
}

TEST(Pkcs15FlagMappers, BitsBothWays)
{
    struct ToFlags
    {
        void (*map)(const DerValue&, uint64_t*);
        Bytes bits;
        uint64_t word;
    };
    // Several usage bits fold into one flag: 0x20 and 0x02, sign and verify, both give kFlagSign,
    // and 0x11 sets the two recover bits for kFlagSignRecover. Derive and non-repudiation are bits
    // 8 and 9, the top of the second byte. Key access also turns a clear extractable bit into a
    // flag.
    const ToFlags toFlags[] = {
        {&CDerPkcs15::ObjectFlagsToFlags, {0xC0}, CDerPkcs15::kFlagPrivate | CDerPkcs15::kFlagModifiable},
        {&CDerPkcs15::ObjectFlagsToFlags, {}, 0},
        {&CDerPkcs15::KeyUsageToFlags, {0x20}, CDerPkcs15::kFlagSign},
        {&CDerPkcs15::KeyUsageToFlags, {0x02}, CDerPkcs15::kFlagSign},
        {&CDerPkcs15::KeyUsageToFlags, {0x11}, CDerPkcs15::kFlagSignRecover},
        {&CDerPkcs15::KeyUsageToFlags, {0x04}, CDerPkcs15::kFlagWrap},
        {&CDerPkcs15::KeyUsageToFlags,
         {0x00, 0xC0},
         CDerPkcs15::kFlagDerive | CDerPkcs15::kFlagNonRepudiation},
        {&CDerPkcs15::KeyUsageToFlags, {0x00}, 0},
        {&CDerPkcs15::KeyAccessToFlags, {}, CDerPkcs15::kFlagNotExtractable},
        {&CDerPkcs15::KeyAccessToFlags, {0x80}, 0x140000},
        {&CDerPkcs15::KeyAccessToFlags, {0x40}, CDerPkcs15::kFlagExtractable},
        {&CDerPkcs15::KeyAccessToFlags,
         {0x38},
         CDerPkcs15::kFlagNotExtractable | CDerPkcs15::kFlagAlwaysSensitive |
             CDerPkcs15::kFlagNeverExtractable | CDerPkcs15::kFlagLocal},
    };
    for (const ToFlags& c : toFlags)
    {
        // The mappers only add bits.
        uint64_t word = 1;
        c.map(DerValue{c.bits.data(), c.bits.size()}, &word);
        // Bit 0 was set before the call, so a mapper that assigned the word instead of ORing into
        // it would fail.
        EXPECT_EQ(word, c.word | 1) << ToHex(c.bits);
    }

    struct FromFlags
    {
        void (*map)(uint64_t, uint8_t*, uint64_t*);
        uint64_t word;
        uint64_t capacity;
        std::string bits;
    };
    // The way back sets both bits of a folded pair: kFlagSign gives 0x20 | 0x02 = 0x22, and
    // encrypt with wrap gives 0xC0 | 0x0C = 0xcc. Key usage needs room for two bytes even when the
    // second is zero and gets trimmed, so capacity 1 yields nothing for kFlagSign.
    // kFlagNotExtractable has no bit of its own and adds nothing to 0x80.
    const FromFlags fromFlags[] = {
        {&CDerPkcs15::FlagsToKeyUsage, CDerPkcs15::kFlagSign, 2, "22"},
        {&CDerPkcs15::FlagsToKeyUsage, CDerPkcs15::kFlagEncrypt | CDerPkcs15::kFlagWrap, 2, "cc"},
        {&CDerPkcs15::FlagsToKeyUsage, CDerPkcs15::kFlagDerive | CDerPkcs15::kFlagSignRecover, 2, "1180"},
        {&CDerPkcs15::FlagsToKeyUsage, CDerPkcs15::kFlagSign, 1, ""},
        {&CDerPkcs15::FlagsToKeyAccess, CDerPkcs15::kFlagSensitive | CDerPkcs15::kFlagNotExtractable, 1,
         "80"},
        {&CDerPkcs15::FlagsToKeyAccess, CDerPkcs15::kFlagExtractable | CDerPkcs15::kFlagLocal, 1, "48"},
        {&CDerPkcs15::FlagsToKeyAccess, CDerPkcs15::kFlagSensitive, 0, ""},
    };
    for (const FromFlags& c : fromFlags)
    {
        // The spare byte keeps the buffer from being empty when the capacity is 0. The mappers
        // return nothing, so a length of 0 is the only sign that the room was too small.
        auto buffer = std::make_unique<uint8_t[]>(c.capacity + 1);
        uint64_t length = c.capacity;
        c.map(c.word, buffer.get(), &length);
        EXPECT_EQ(ToHex(buffer.get(), length), c.bits) << std::hex << c.word;
    }
}

TEST(Pkcs15Rules, ConditionsAndTheirLimits)
{
    Bytes andList = Load("rules", "and-list");
    Pkcs15AccessControlRules rules;
    // The contents point into the sample without its outer header, so andList must outlive both
    // them and the decoded rules.
    const DerValue andContents = ContentsOf(andList);
    ASSERT_EQ(CDerPkcs15::DecodeAccessControlRules(&rules, andContents.data, andContents.length), kDerOk);
    ASSERT_EQ(rules.count, 1u);
    // A reference into rules, which the next decode overwrites; it must not be read after that.
    const Pkcs15SecurityCondition& condition = rules.rules[0].condition;
    EXPECT_EQ(condition.kind, kPkcs15ConditionAnd);
    ASSERT_EQ(condition.count, 2u);
    EXPECT_EQ(ToHex(condition.conditions[0].authId), "01");
    EXPECT_EQ(ToHex(condition.conditions[1].authId), "02");
    uint8_t out[64];
    uint64_t length = sizeof(out);
    // An and condition can be read but not written: the encoder refuses the list with -1 instead
    // of writing a different rule.
    EXPECT_EQ(CDerPkcs15::EncodeAccessControlRule(rules, out, &length), -1);

    Bytes nested = Load("rules", "or-nested");
    const DerValue nestedContents = ContentsOf(nested);
    ASSERT_EQ(CDerPkcs15::DecodeAccessControlRules(&rules, nestedContents.data, nestedContents.length),
              kDerOk);
    const Pkcs15SecurityCondition& orCondition = rules.rules[0].condition;
    EXPECT_EQ(orCondition.kind, kPkcs15ConditionOr);
    ASSERT_EQ(orCondition.count, 2u);
    // Conditions nest: the second member of the or is itself an and of two, and its last member
    // names authentication object 03. The tree is walked by checking kind and count before
    // indexing.
    EXPECT_EQ(orCondition.conditions[1].kind, kPkcs15ConditionAnd);
    EXPECT_EQ(orCondition.conditions[1].count, 2u);
    EXPECT_EQ(ToHex(orCondition.conditions[1].conditions[1].authId), "03");

    // A not condition never decodes; nine members do not fit the record and
    // are refused rather than cut to eight, which would change the rule.
    for (const char* name : {"not-condition", "nine-conditions", "too-deep"})
    {
        const Bytes list = Load("rules", name);
        // Without its outer header the list is the rule element itself, which is what the decoder
        // for a single rule expects.
        const DerValue rule = ContentsOf(list);
        Pkcs15AccessControlRule one;
        EXPECT_EQ(CDerPkcs15::DecodeAccessControlRule(&one, rule.data, rule.length), -3) << name;
    }
    Bytes eight = Load("rules", "eight-conditions");
    const DerValue eightContents = ContentsOf(eight);
    ASSERT_EQ(CDerPkcs15::DecodeAccessControlRules(&rules, eightContents.data, eightContents.length), kDerOk);
    // Eight members are the most a condition can hold, so this sample sits exactly on the limit
    // and must pass.
    EXPECT_EQ(rules.rules[0].condition.count, 8u);

    Bytes nine = Load("rules", "nine-rules");
    const DerValue nineContents = ContentsOf(nine);
    ASSERT_EQ(CDerPkcs15::DecodeAccessControlRules(&rules, nineContents.data, nineContents.length), kDerOk);
    // Too many rules are treated differently from too many conditions: the ninth rule is dropped
    // and the decode still succeeds, so a caller cannot tell from the return code that the list
    // was longer.
    EXPECT_EQ(rules.count, 8u);

    Pkcs15AccessControlRules none;
    // The encoder call above took length as an in and out argument, so the capacity is set afresh.
    length = sizeof(out);
    ASSERT_EQ(CDerPkcs15::EncodeAccessControlRule(none, out, &length), kDerOk);
    // No rules still give an element: an empty sequence, tag 30 with length 00.
    EXPECT_EQ(ToHex(out, length), "3000");
}

TEST(Pkcs15Common, UnknownFirstElementHidesTheRest)
{
    TraceCapture trace;
    Bytes data = Load("common", "unknown-first");
    Pkcs15CommonObjectAttributes common;
    const DerValue contents = ContentsOf(data);
    ASSERT_EQ(CDerPkcs15::DecodeCommonObjectAttributes(&common, contents.data, contents.length), kDerOk);
    // The decode reports success although no label was read; only the trace tells that bytes were
    // passed over.
    EXPECT_EQ(common.label.length, 0u);
    EXPECT_TRUE(trace.Contains("DerPkcs15 - Ignored der value (4 bytes)"));

    Bytes badRules = Load("common", "bad-rules-traced");
    const DerValue badContents = ContentsOf(badRules);
    ASSERT_EQ(CDerPkcs15::DecodeCommonObjectAttributes(&common, badContents.data, badContents.length),
              kDerOk);
    // Rules that cannot be read do not cost the object its label: the decode succeeds and the
    // trace carries the complaint.
    EXPECT_EQ(Text(common.label), "Key");
    EXPECT_TRUE(trace.Contains("DerPkcs15 - Bad access control rules"));
}

TEST(Pkcs15Directories, OdfEntries)
{
    Bytes two = Load("odf", "two-paths");
    Pkcs15Odf odf;
    ASSERT_EQ(CDerPkcs15::DecodeOdfEntry(&odf, two.data(), two.size()), kDerOk);
    ASSERT_EQ(odf.count, 2u);
    // The kind follows the PKCS#15 numbering of the object directories: 0 is private keys, 4
    // certificates and, further down, 7 data objects.
    EXPECT_EQ(odf.entries[0].directoryKind, 0u);
    EXPECT_EQ(ToHex(odf.entries[0].path.efidOrPath), "4400");
    EXPECT_EQ(odf.entries[1].directoryKind, 4u);
    EXPECT_EQ(ToHex(odf.entries[1].path.efidOrPath), "4404");

    TraceCapture trace;
    Bytes bad = Load("odf", "bad-second-entry");
    EXPECT_EQ(CDerPkcs15::DecodeOdfEntry(&odf, bad.data(), bad.size()), -3);
    // The entry read before the bad one stays in the record although the call fails. The count was
    // 2 from the first sample, so 1 also shows that counting began anew.
    EXPECT_EQ(odf.count, 1u);
    EXPECT_TRUE(trace.Contains("DerPkcs15 - Bad tag for path or objects"));

    Bytes seventy = Load("odf", "seventy-entries");
    auto many = std::make_unique<Pkcs15Odf>();
    ASSERT_EQ(CDerPkcs15::DecodeOdfEntry(many.get(), seventy.data(), seventy.size()), kDerOk);
    EXPECT_EQ(many->count, kPkcs15MaxOdfEntries);
    // Entries beyond the limit are dropped without an error. Index 63 is 0x3f, so its path 0x4400
    // + 0x3f = 0x443f shows that the order is kept up to there.
    EXPECT_EQ(ToHex(many->entries[63].path.efidOrPath), "443f");

    Bytes inline_ = Load("odf", "objects-inline");
    ASSERT_EQ(CDerPkcs15::DecodeOdfEntry(&odf, inline_.data(), inline_.size()), kDerOk);
    EXPECT_EQ(odf.entries[0].directoryKind, 7u);
    EXPECT_EQ(odf.entries[0].valueKind, 1u);
    // With value kind 1 the entry has no path but the objects themselves, kept with their header:
    // tag a0, length 2, around an empty sequence.
    EXPECT_EQ(ToHex(odf.entries[0].objects), "a0023000");
}

TEST(Pkcs15Directories, DirRecordAndDdoPatch)
{
    Bytes full = Load("dir", "full");
    Pkcs15DirRecord record;
    ASSERT_EQ(CDerPkcs15::DecodeDirRecord(&record, full.data(), full.size()), kDerOk);
    // Five bytes of registered provider identifier, a000000063, followed by the ASCII text
    // "PKCS-15".
    EXPECT_EQ(ToHex(record.aid), "a000000063504b43532d3135");
    EXPECT_EQ(Text(record.label), "PKCS15 app");
    EXPECT_EQ(ToHex(record.path), "3f005015");
    EXPECT_STREQ(record.ddo.oidText, "1.2.840.113549.1.15.2");
    EXPECT_EQ(ToHex(record.ddo.odfPath.efidOrPath), "5031");
    EXPECT_EQ(ToHex(record.ddo.tokenInfoPath.efidOrPath), "5032");

    Bytes patched = Load("dir", "ddo-oid-4f");
    size_t at = 0;
    // Looks for tag 73, skips its one-byte length and wants 4F as the first tag inside. Testing at
    // + 2 against the size keeps the reads within the vector. Without a match the loop stops at
    // size - 2, the step of 2 reaches the size, and ASSERT_LT fails before anything is read there.
    while (at + 2 < patched.size() && !(patched[at] == 0x73 && patched[at + 2] == 0x4F))
        ++at;
    at += 2;
    ASSERT_LT(at, patched.size());
    ASSERT_EQ(patched[at], 0x4F);
    ASSERT_EQ(CDerPkcs15::DecodeDirRecord(&record, patched.data(), patched.size()), kDerOk);
    // Decoding changes the caller's input: the tag 4F is rewritten in place to 06, the tag of an
    // object identifier. The buffer must therefore be writable, and it no longer equals what was
    // read from the card.
    EXPECT_EQ(patched[at], 0x06);
    EXPECT_STREQ(record.ddo.oidText, "1.2.840.113549.1.15.2");
    // After the rewrite the sample is byte for byte the "full" one, so nothing else was touched.
    EXPECT_EQ(ToHex(patched), ToHex(full));

    TraceCapture trace;
    Bytes noAid = Load("dir", "no-aid");
    ASSERT_EQ(CDerPkcs15::DecodeDirRecord(&record, noAid.data(), noAid.size()), kDerOk);
    // An entry without an application identifier is traced but not refused, and its label can
    // still be read.
    EXPECT_TRUE(trace.Contains("DerPkcs15 - AID missing in EF(DIR)"));
    EXPECT_EQ(Text(record.label), "App1");
}

TEST(Pkcs15Directories, TokenInfoKeepsWhatItRead)
{
    Bytes both = Load("tokeninfo", "description-before-language");
    Pkcs15TokenInfo info;
    ASSERT_EQ(CDerPkcs15::DecodeTokenInfo(&info, both.data(), both.size()), kDerOk);
    EXPECT_EQ(Text(info.description), "My card");
    // The language stays empty and the decode still succeeds, so an empty field does not prove
    // that the input had none.
    EXPECT_EQ(info.preferredLanguage.length, 0u);

    Bytes full = Load("tokeninfo", "full");
    ASSERT_EQ(CDerPkcs15::DecodeTokenInfo(&info, full.data(), full.size()), kDerOk);
    EXPECT_EQ(info.lastUpdateKind, 0u);
    // The last update is kept as a whole element: 18 is the tag of a GeneralizedTime and 0f its
    // length, the 15 characters of YYYYMMDDHHMMSSZ.
    EXPECT_EQ(ToHex(info.lastUpdate).substr(0, 4), "180f");
    EXPECT_EQ(Text(info.issuerId), "Issuer");
    EXPECT_EQ(Text(info.preferredLanguage), "en");
    // Changing the label keeps the last update written back.
    const char label[] = "New label";
    // The record only points at the text, so the array must live until the encode is done.
    // Subtracting 1 leaves out the terminating zero, giving 9 bytes.
    info.label = DerValue{reinterpret_cast<const uint8_t*>(label), sizeof(label) - 1};
    uint8_t out[256];
    uint64_t length = sizeof(out);
    ASSERT_EQ(CDerPkcs15::EncodeTokenInfo(info, out, &length), kDerOk);
    Pkcs15TokenInfo again;
    // The fields of the second record point into out, while those of the first still point into
    // full; both buffers are needed for the comparison below.
    ASSERT_EQ(CDerPkcs15::DecodeTokenInfo(&again, out, length), kDerOk);
    EXPECT_EQ(Text(again.label), "New label");
    EXPECT_EQ(ToHex(again.lastUpdate), ToHex(info.lastUpdate));

    Bytes referenced = Load("tokeninfo", "last-update-path");
    ASSERT_EQ(CDerPkcs15::DecodeTokenInfo(&info, referenced.data(), referenced.size()), kDerOk);
    // Kind 1 means that the time lies in a file: the record then gives a path in
    // lastUpdateReference instead of the time itself.
    EXPECT_EQ(info.lastUpdateKind, 1u);
    EXPECT_EQ(ToHex(info.lastUpdateReference.path.efidOrPath), "3f0050155500");
}

// The text fields the decoder traces, each with its own value.
TEST(Pkcs15Directories, TokenInfoTracesItsTextFields)
{
    // The capture has to exist before the decode whose lines it should hold. It spans both decodes
    // here, so the lines of the first are still there when the second has run.
    TraceCapture trace;
    Pkcs15TokenInfo info;
    Bytes full = Load("tokeninfo", "full");
    ASSERT_EQ(CDerPkcs15::DecodeTokenInfo(&info, full.data(), full.size()), kDerOk);
    EXPECT_EQ(Text(info.holderId), "Holder");
    EXPECT_TRUE(trace.Contains("DerPkcs15 - Issuer 'Issuer'")) << trace.All();
    EXPECT_TRUE(trace.Contains("DerPkcs15 - Holder 'Holder'")) << trace.All();
    EXPECT_TRUE(trace.Contains("DerPkcs15 - Language 'en'")) << trace.All();
    Bytes description = Load("tokeninfo", "description");
    ASSERT_EQ(CDerPkcs15::DecodeTokenInfo(&info, description.data(), description.size()), kDerOk);
    EXPECT_TRUE(trace.Contains("DerPkcs15 - Description 'My card'")) << trace.All();
}

TEST(Pkcs15Directories, UnusedSpaceKeepsTheUnknownElement)
{
    Bytes data = Load("unusedspace", "unknown-kept");
    Pkcs15UnusedSpace space;
    ASSERT_EQ(CDerPkcs15::DecodeUnusedSpace(&space, data.data(), data.size()), kDerOk);
    // The element is kept with its header, four bytes in all: tag a1, length 2, and a NULL, 05 00,
    // inside.
    EXPECT_EQ(ToHex(space.unknown), "a1020500");
    EXPECT_EQ(ToHex(space.authId), "01");
    EXPECT_EQ(space.path.length.value, 64u);
    // A buffer with room for all but the kept element is too small: the
    // record is never written without it.
    const uint64_t needed = data.size();
    auto buffer = std::make_unique<uint8_t[]>(needed - 4);
    // Four bytes short is exactly the size of the kept element. The buffer is really that small,
    // so the encoder must respect the stated length.
    uint64_t length = needed - 4;
    EXPECT_EQ(CDerPkcs15::EncodeUnusedSpace(space, buffer.get(), &length), -5);

    Bytes rules = Load("unusedspace", "with-rules");
    ASSERT_EQ(CDerPkcs15::DecodeUnusedSpace(&space, rules.data(), rules.size()), kDerOk);
    ASSERT_EQ(space.rules.count, 2u);
    // The rules keep their order: the first has the condition that always holds, the second asks
    // for authentication object 01.
    EXPECT_EQ(space.rules.rules[0].condition.kind, kPkcs15ConditionAlways);
    EXPECT_EQ(ToHex(space.rules.rules[1].condition.authId), "01");
}

} // namespace
