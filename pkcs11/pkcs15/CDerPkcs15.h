// The DER coder of the PKCS#15 (ISO/IEC 7816-15) card structures: paths,
// common attributes, access rules, directory objects, EF(ODF), EF(DIR)
// records, EF(TokenInfo) and EF(UnusedSpace).
//
// Stateless functions over plain records.  A decoder never copies: every
// DerValue it fills points into the caller's input, which must outlive the
// record; a DerValue of length 0 means absent.  Encoders take the output
// buffer and an in/out length (in: capacity, out: bytes written) and never
// write past the capacity.  Results: 0, or -1 nothing to write where
// something is required, -3 wrong tag / missing field, -4 an element that
// does not parse, -5 output too small, -6 an alternative not supported.
#pragma once

#include "der/asn1/Der.h"

#include <cstddef>
#include <cstdint>

// A small INTEGER: value and whether it was read / is to be written.
using DerSmallInteger = DerInteger;

// A boolean field with its presence.
struct Pkcs15Boolean
{
    uint64_t value = 0;
    uint32_t present = 0;
};

struct Pkcs15Path
{
    DerValue efidOrPath; // OCTET STRING contents
    DerSmallInteger index;
    DerSmallInteger length;
};

struct Pkcs15ReferencedValue
{
    uint64_t kind = 0; // 0 = path
    Pkcs15Path path;
};

// kind 0: an indirect path.  kind 1: an alternative the coder does not
// model (a url or a direct value), kept as the element's original bytes in
// original and written back unchanged.
struct Pkcs15ObjectValue
{
    uint64_t kind = 0;
    Pkcs15ReferencedValue reference;
    DerValue original;
};

constexpr uint64_t kPkcs15ValueIndirect = 0;
constexpr uint64_t kPkcs15ValueKept = 1;

struct Pkcs15KeyInfo
{
    uint64_t kind = 0; // 0 absent, 1 reference (OCTET STRING contents), 2 parameters (whole element)
    DerValue value;
};

struct Pkcs15CommonObjectAttributes
{
    DerValue label;
    DerValue flags; // CommonObjectFlags octets after the unused-bits octet
    DerValue authId;
    DerSmallInteger userConsent;
    DerValue accessControlRules; // contents of the SEQUENCE OF
};

struct Pkcs15CommonKeyAttributes
{
    DerValue iD;
    DerValue usage;
    Pkcs15Boolean native;
    DerValue accessFlags;
    DerSmallInteger keyReference;
    DerValue startDate;
    DerValue endDate;
    DerValue algReference;
};

struct Pkcs15CommonCertificateAttributes
{
    DerValue iD;
    Pkcs15Boolean authority;
    DerValue identifier;
};

// Security conditions: kinds 0 authId, 1 always, 2 not, 3 and, 4 or.  A
// list holds at most kPkcs15MaxConditions members.
constexpr uint64_t kPkcs15MaxConditions = 8;
constexpr uint64_t kPkcs15ConditionAuthId = 0;
constexpr uint64_t kPkcs15ConditionAlways = 1;
constexpr uint64_t kPkcs15ConditionNot = 2;
constexpr uint64_t kPkcs15ConditionAnd = 3;
constexpr uint64_t kPkcs15ConditionOr = 4;

struct Pkcs15SecurityConditionLeaf
{
    uint64_t kind = 0;
    DerValue authId;
};

struct Pkcs15SecurityConditionInner
{
    uint64_t kind = 0;
    DerValue authId;
    uint64_t count = 0;
    Pkcs15SecurityConditionLeaf conditions[kPkcs15MaxConditions];
};

struct Pkcs15SecurityCondition
{
    uint64_t kind = 0;
    DerValue authId;
    uint64_t count = 0;
    Pkcs15SecurityConditionInner conditions[kPkcs15MaxConditions];
};

struct Pkcs15AccessControlRule
{
    DerValue accessMode;
    Pkcs15SecurityCondition condition;
};

constexpr uint64_t kPkcs15MaxRules = 8;

struct Pkcs15AccessControlRules
{
    uint64_t count = 0;
    Pkcs15AccessControlRule rules[kPkcs15MaxRules];
};

// ---- Directory objects.  Every record starts with slot (the caller's) and
// kind (the CHOICE alternative; a failed decode leaves the failure kind).

struct Pkcs15RsaKeyAttributes
{
    Pkcs15ObjectValue value;
    DerSmallInteger modulusLength;
    Pkcs15KeyInfo keyInfo;
};

struct Pkcs15EcKeyAttributes
{
    Pkcs15ObjectValue value;
    Pkcs15KeyInfo keyInfo;
};

constexpr uint64_t kPkcs15KeyRsa = 1;
constexpr uint64_t kPkcs15KeyEc = 2;
constexpr uint64_t kPkcs15KeyFailed = 3;

struct Pkcs15PrivateKeyObject
{
    uint64_t slot = 0;
    uint64_t kind = 0;
    Pkcs15CommonObjectAttributes common;
    Pkcs15CommonKeyAttributes key;
    DerValue subjectName;
    DerValue keyIdentifiers;
    Pkcs15RsaKeyAttributes rsa; // kind 1
    Pkcs15EcKeyAttributes ec;   // kind 2
};

struct Pkcs15PublicKeyObject
{
    uint64_t slot = 0;
    uint64_t kind = 0;
    Pkcs15CommonObjectAttributes common;
    Pkcs15CommonKeyAttributes key;
    DerValue subjectName;
    Pkcs15RsaKeyAttributes rsa;
    Pkcs15EcKeyAttributes ec;
};

constexpr uint64_t kPkcs15SecretKeyFailed = 7;

struct Pkcs15SecretKeyObject
{
    uint64_t slot = 0;
    uint64_t kind = 0; // 1 generic, 2 rc2, 3 rc4, 4 des, 5 des2, 6 des3, 7 failed
    Pkcs15CommonObjectAttributes common;
    Pkcs15CommonKeyAttributes key;
    DerSmallInteger keyLen;
    Pkcs15ObjectValue value;
};

constexpr uint64_t kPkcs15CertificateX509 = 1;
constexpr uint64_t kPkcs15CertificateFailed = 3;

struct Pkcs15CertificateObject
{
    uint64_t slot = 0;
    uint64_t kind = 0; // 1 X.509, 0 not recognised, 3 failed
    Pkcs15CommonObjectAttributes common;
    Pkcs15CommonCertificateAttributes certificate;
    Pkcs15ObjectValue value;
    DerValue subject;
    DerValue issuer;
    DerValue serialNumber;
};

struct Pkcs15OidDataObject
{
    DerValue id; // whole OBJECT IDENTIFIER element
    char idText[kDerOidTextSize] = {};
    Pkcs15ObjectValue value;
};

constexpr uint64_t kPkcs15DataOpaque = 1;
constexpr uint64_t kPkcs15DataExternal = 2;
constexpr uint64_t kPkcs15DataOid = 3;

struct Pkcs15DataObject
{
    uint64_t slot = 0;
    uint64_t kind = 0; // 1 opaque, 2 external [0], 3 oid [1], 0 none/failed
    Pkcs15CommonObjectAttributes common;
    DerValue applicationName;
    DerValue applicationOid; // whole OBJECT IDENTIFIER element
    char applicationOidText[kDerOidTextSize] = {};
    Pkcs15ObjectValue value;   // kinds 1 and 2
    Pkcs15OidDataObject oidDo; // kind 3
};

struct Pkcs15PinAttributes
{
    DerValue pinFlags;
    DerSmallInteger pinType;
    DerSmallInteger minLength;
    DerSmallInteger storedLength;
    DerSmallInteger maxLength;
    DerSmallInteger pinReference;
    DerValue padChar;
    DerValue lastPinChange;
    Pkcs15Path path;
};

struct Pkcs15AuthObject
{
    uint64_t slot = 0;
    uint64_t kind = 0; // 1 pin; a failed decode leaves the record zero
    Pkcs15CommonObjectAttributes common;
    DerValue authId;
    Pkcs15PinAttributes pin;
};

// ---- Directories and token information.

constexpr uint64_t kPkcs15MaxOdfEntries = 64;

struct Pkcs15OdfEntry
{
    uint64_t directoryKind = 0; // low four bits of the tag: 0 PrKDF ... 8 AODF
    uint64_t valueKind = 0;     // 0 path, 1 objects
    Pkcs15Path path;
    DerValue objects;
};

struct Pkcs15Odf
{
    uint64_t count = 0;
    Pkcs15OdfEntry entries[kPkcs15MaxOdfEntries];
};

struct Pkcs15Ddo
{
    DerValue oid; // whole OBJECT IDENTIFIER element
    char oidText[kDerOidTextSize] = {};
    Pkcs15Path odfPath;
    Pkcs15Path tokenInfoPath;
    Pkcs15Path unusedSpacePath;
};

struct Pkcs15DirRecord
{
    DerValue aid;
    DerValue label;
    DerValue path;
    Pkcs15Ddo ddo;
};

struct Pkcs15TokenInfo
{
    DerSmallInteger version;
    DerValue serialNumber;
    DerValue manufacturerID;
    DerValue label;
    DerValue tokenflags;
    DerValue seInfo;
    DerValue recordInfo;
    DerValue supportedAlgorithms;
    DerValue issuerId;
    DerValue holderId;
    uint64_t lastUpdateKind = 0;               // 0 generalizedTime, 1 referencedTime
    DerValue lastUpdate;                       // kind 0: the whole GeneralizedTime element
    Pkcs15ReferencedValue lastUpdateReference; // kind 1
    DerValue description;                      // the string's octets
    uint8_t descriptionTag = 0;                // its string tag (0C or 13); 0 writes 0C
    DerValue preferredLanguage;
};

struct Pkcs15UnusedSpace
{
    Pkcs15Path path;
    DerValue authId;
    Pkcs15AccessControlRules rules;
    DerValue unknown; // one element not recognised, whole, written back unchanged
};

// The BIT STRING of the given bits (octets without the unused-bits octet);
// trailing zero octets are dropped and no bits at all are written as
// 03 01 00.  length: in capacity, out element length.
int32_t DerEncodeBitString(const DerValue& bits, uint8_t* output, uint64_t* length);
// An OBJECT IDENTIFIER element from a whole element (copied) or from its
// contents (a head is put in front).
int32_t DerEncodeOidValue(const DerValue& oid, uint8_t* output, uint64_t* length);

class CDerPkcs15
{
public:
    // Bits of the object flags word that the flag mappers set.
    static constexpr uint64_t kFlagPrivate = 0x10000;
    static constexpr uint64_t kFlagModifiable = 0x20000;
    static constexpr uint64_t kFlagNotExtractable = 0x40000;
    static constexpr uint64_t kFlagSensitive = 0x100000;
    static constexpr uint64_t kFlagExtractable = 0x200000;
    static constexpr uint64_t kFlagAlwaysSensitive = 0x400000;
    static constexpr uint64_t kFlagNeverExtractable = 0x800000;
    static constexpr uint64_t kFlagLocal = 0x1000000;
    static constexpr uint64_t kFlagEncrypt = 0x4000000;
    static constexpr uint64_t kFlagSign = 0x8000000;
    static constexpr uint64_t kFlagSignRecover = 0x10000000;
    static constexpr uint64_t kFlagWrap = 0x20000000;
    static constexpr uint64_t kFlagDerive = 0x40000000;
    static constexpr uint64_t kFlagNonRepudiation = 0x80000000;

    // ---- Shared structures.
    static int32_t DecodePath(Pkcs15Path* path, const uint8_t* data, uint64_t length);
    static int32_t EncodePath(const Pkcs15Path& path, uint8_t* output, uint64_t* length);
    static int32_t DecodeReferencedValue(Pkcs15ReferencedValue* value, const uint8_t* data, uint64_t length);
    static int32_t DecodeObjectValue(Pkcs15ObjectValue* value, const uint8_t* data, uint64_t length);
    static int32_t EncodeObjectValue(const Pkcs15ObjectValue& value, uint8_t* output, uint64_t* length);
    static int32_t DecodeKeyInfo(Pkcs15KeyInfo* info, const uint8_t* data, uint64_t length);
    static int32_t EncodeKeyInfo(const Pkcs15KeyInfo& info, uint8_t* output, uint64_t* length);
    static int32_t DecodeCommonObjectAttributes(Pkcs15CommonObjectAttributes* common, const uint8_t* data,
                                                uint64_t length);
    static int32_t EncodeCommonObjectAttributes(const Pkcs15CommonObjectAttributes& common, uint8_t* output,
                                                uint64_t* length);
    static int32_t DecodeCommonKeyAttributes(Pkcs15CommonKeyAttributes* key, const uint8_t* data,
                                             uint64_t length);
    static int32_t EncodeCommonKeyAttributes(const Pkcs15CommonKeyAttributes& key, uint8_t* output,
                                             uint64_t* length);
    static int32_t DecodeCommonCertificateAttributes(Pkcs15CommonCertificateAttributes* certificate,
                                                     const uint8_t* data, uint64_t length);
    static int32_t EncodeCommonCertificateAttributes(const Pkcs15CommonCertificateAttributes& certificate,
                                                     uint8_t* output, uint64_t* length);
    static int32_t DecodeCommonAuthenticationAttributes(DerValue* authId, const uint8_t* data,
                                                        uint64_t length);

    // ---- Flag mappers: they only OR bits into the flags word.
    static void ObjectFlagsToFlags(const DerValue& flags, uint64_t* word);
    static void KeyUsageToFlags(const DerValue& usage, uint64_t* word);
    // bits.data is the output buffer (writable), bits.length in capacity,
    // out octets written.
    static void FlagsToKeyUsage(uint64_t word, uint8_t* bits, uint64_t* length);
    static void KeyAccessToFlags(const DerValue& accessFlags, uint64_t* word);
    static void FlagsToKeyAccess(uint64_t word, uint8_t* bits, uint64_t* length);

    // ---- Security conditions and access control rules.
    static int32_t DecodeSecurityCondition(Pkcs15SecurityCondition* condition, const uint8_t* data,
                                           uint64_t length);
    static int32_t DecodeSecurityConditionInner(Pkcs15SecurityConditionInner* condition, const uint8_t* data,
                                                uint64_t length);
    static int32_t DecodeSecurityConditionLeaf(Pkcs15SecurityConditionLeaf* condition, const uint8_t* data,
                                               uint64_t length);
    static int32_t DecodeAccessControlRule(Pkcs15AccessControlRule* rule, const uint8_t* data,
                                           uint64_t length);
    static int32_t DecodeAccessControlRules(Pkcs15AccessControlRules* rules, const uint8_t* data,
                                            uint64_t length);
    static int32_t EncodeAccessControlRule(const Pkcs15AccessControlRules& rules, uint8_t* output,
                                           uint64_t* length);

    // ---- Directory objects.
    static int32_t DecodePrivateKeyObject(Pkcs15PrivateKeyObject* key, const uint8_t* data, uint64_t length);
    static int32_t EncodePrivateKeyObject(const Pkcs15PrivateKeyObject& key, uint8_t* output,
                                          uint64_t* length);
    static int32_t DecodePublicKeyObject(Pkcs15PublicKeyObject* key, const uint8_t* data, uint64_t length);
    static int32_t EncodePublicKeyObject(const Pkcs15PublicKeyObject& key, uint8_t* output, uint64_t* length);
    static int32_t DecodeSecretKeyObject(Pkcs15SecretKeyObject* key, const uint8_t* data, uint64_t length);
    static int32_t DecodeCertificateObject(Pkcs15CertificateObject* certificate, const uint8_t* data,
                                           uint64_t length);
    static int32_t EncodeCertificateObject(const Pkcs15CertificateObject& certificate, uint8_t* output,
                                           uint64_t* length);
    static int32_t DecodeDataObject(Pkcs15DataObject* object, const uint8_t* data, uint64_t length);
    static int32_t EncodeDataObject(const Pkcs15DataObject& object, uint8_t* output, uint64_t* length);
    static int32_t DecodeAuthObject(Pkcs15AuthObject* object, const uint8_t* data, uint64_t length);

    static int32_t DecodeCommonPrivateKeyAttributes(Pkcs15PrivateKeyObject* key, const uint8_t* data,
                                                    uint64_t length);
    static int32_t EncodeCommonPrivateKeyAttributes(const Pkcs15PrivateKeyObject& key, uint8_t* output,
                                                    uint64_t* length);
    static int32_t DecodeCommonPublicKeyAttributes(Pkcs15PublicKeyObject* key, const uint8_t* data,
                                                   uint64_t length);
    static int32_t EncodeCommonPublicKeyAttributes(const Pkcs15PublicKeyObject& key, uint8_t* output,
                                                   uint64_t* length);
    static int32_t DecodeCommonSecretKeyAttributes(Pkcs15SecretKeyObject* key, const uint8_t* data,
                                                   uint64_t length);
    static int32_t DecodeRsaKeyAttributes(Pkcs15RsaKeyAttributes* rsa, const uint8_t* data, uint64_t length);
    static int32_t DecodePublicRsaKeyAttributes(Pkcs15RsaKeyAttributes* rsa, const uint8_t* data,
                                                uint64_t length);
    static int32_t EncodeRsaKeyAttributes(const Pkcs15RsaKeyAttributes& rsa, uint8_t* output,
                                          uint64_t* length);
    static int32_t DecodeEcKeyAttributes(Pkcs15EcKeyAttributes* ec, const uint8_t* data, uint64_t length);
    static int32_t DecodePublicEcKeyAttributes(Pkcs15EcKeyAttributes* ec, const uint8_t* data,
                                               uint64_t length);
    static int32_t EncodeEcKeyAttributes(const Pkcs15EcKeyAttributes& ec, uint8_t* output, uint64_t* length);
    static int32_t DecodeGenericSecretKeyAttributes(Pkcs15ObjectValue* value, const uint8_t* data,
                                                    uint64_t length);
    static int32_t DecodeX509CertificateAttributes(Pkcs15CertificateObject* certificate, const uint8_t* data,
                                                   uint64_t length);
    static int32_t EncodeX509CertificateAttributes(const Pkcs15CertificateObject& certificate,
                                                   uint8_t* output, uint64_t* length);
    static int32_t DecodeCommonDataObjectAttributes(Pkcs15DataObject* object, const uint8_t* data,
                                                    uint64_t length);
    static int32_t EncodeCommonDataObjectAttributes(const Pkcs15DataObject& object, uint8_t* output,
                                                    uint64_t* length);
    static int32_t DecodeOidDataObjectAttributes(Pkcs15OidDataObject* oidDo, const uint8_t* data,
                                                 uint64_t length);
    static int32_t EncodeOidDataObjectAttributes(const Pkcs15OidDataObject& oidDo, uint8_t* output,
                                                 uint64_t* length);
    static int32_t DecodePinAttributes(Pkcs15PinAttributes* pin, const uint8_t* data, uint64_t length);

    // ---- Directories and token information.
    static int32_t DecodeOdfEntry(Pkcs15Odf* odf, const uint8_t* data, uint64_t length);
    // Both patch a DDO object identifier carried with tag 4F to 06 in place.
    static int32_t DecodeDirRecord(Pkcs15DirRecord* record, uint8_t* data, uint64_t length);
    static int32_t DecodeDdo(Pkcs15Ddo* ddo, uint8_t* data, uint64_t length);
    static int32_t DecodeTokenInfo(Pkcs15TokenInfo* info, const uint8_t* data, uint64_t length);
    static int32_t EncodeTokenInfo(const Pkcs15TokenInfo& info, uint8_t* output, uint64_t* length);
    static int32_t DecodeUnusedSpace(Pkcs15UnusedSpace* space, const uint8_t* data, uint64_t length);
    static int32_t EncodeUnusedSpace(const Pkcs15UnusedSpace& space, uint8_t* output, uint64_t* length);
};
