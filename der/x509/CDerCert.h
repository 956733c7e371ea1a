// X.509 certificates (RFC 5280): the one place where the system looks inside
// a certificate.  Decode splits the certificate into fields that refer into
// the parse copy of CDer; the building operations (names, validity,
// extensions, signature) encode their pieces into a 1,024-byte area inside
// the object and refer there.  The certification-request coder derives
// from this class and replaces the signed part.
//
// Building a certificate in memory: SetVersion, SetSerialNumber, SetName
// (issuer and subject), SetValidity, SetPublicKeyInfo, SetExtension, then
// SetSignature with the algorithm and an empty signature so that the
// TBSCertificate names its algorithm, GetInfoEncoding for the bytes to
// sign, the signature made outside (ECDSA: FormatEcdsaSignature turns r||s
// into its DER form), SetSignature again with the signature, and Encode.
//
// Names as text: the RDNs in encoding order joined by ", ", the attributes
// of a multi-valued RDN joined by " + ", each as key=value with the key a
// dotted OID or, when asked for, its short name.  At decode the issuer and
// subject texts are kept with dotted keys; rule matching, attribute lookups
// and text templates work on those two texts.
//
// Trace lines use the component word "DerCertificate".
#pragma once

#include "der/asn1/CDer.h"
#include "der/asn1/Der.h"

#include <cstdint>

class CDerKeyPair;

// One entry of the extension table; free while oidText is empty.
struct DerExtension
{
    DerValue oid;                       // the OBJECT IDENTIFIER element
    char oidText[kDerOidTextSize] = {}; // its dotted text
    uint8_t critical = 0;               // 1 = critical
    DerValue value;                     // the whole extnValue (OCTET STRING tag and length included)
};

// Extension identifiers the coder reads itself.
inline constexpr const char* kOidKeyUsage = "2.5.29.15";
inline constexpr const char* kOidSubjectAltName = "2.5.29.17";
inline constexpr const char* kOidBasicConstraints = "2.5.29.19";
inline constexpr const char* kOidExtendedKeyUsage = "2.5.29.37";
inline constexpr const char* kOidSmartCardLogon = "1.3.6.1.4.1.311.20.2.2";
inline constexpr const char* kOidUserPrincipalName = "1.3.6.1.4.1.311.20.2.3";
inline constexpr const char* kOidEmailAddress = "1.2.840.113549.1.9.1";

class CDerCert : public CDer
{
public:
    static constexpr size_t kExtensions = 32;
    static constexpr size_t kAreaSize = 1024;

    CDerCert();
    ~CDerCert() override;

    // Forgets every field, frees the texts and the key copy, empties the
    // area, then releases the copies of CDer; returns 0.
    int32_t Clear() override;
    // Decodes a certificate.  Input that is not a SEQUENCE of at least 4
    // bytes leaves an empty certificate and gives 0; bytes after the
    // certificate give -1 (the encoding is cut to the certificate itself).
    int32_t Decode(const uint8_t* bytes, uint64_t length) override;
    // SEQUENCE { info, signature algorithm, signature }.
    int32_t Encode(uint8_t* buffer, uint64_t* length) override;

    virtual int32_t DecodeValue(const DerValue& value);
    // 0 when both encodings are byte-identical, else -1.
    virtual int32_t IsSameEncoding(CDer& other);
    virtual int32_t GetVersion(uint64_t* version);
    virtual int32_t SetVersion(uint64_t version);
    // The TBSCertificate as received, or encoded from the fields of a
    // certificate built in memory (-6 while it names no algorithm).
    virtual int32_t GetInfoEncoding(uint8_t* buffer, uint64_t* length);
    // Stores algorithm (NULL parameters) and signature into the area; both
    // the outer and the TBSCertificate algorithm name the OID.
    virtual int32_t SetSignature(const char* oidText, const uint8_t* signature, uint64_t length);
    // The TBSCertificate's algorithm (OID text, parameters; NULL gives
    // length 0) and the signature bytes.
    virtual int32_t GetSignature(char* oidText, uint64_t oidCapacity, uint8_t* parameters,
                                 uint64_t* parametersLength, uint8_t* signature, uint64_t* signatureLength);
    // For the ECDSA OIDs: r||s (length bytes) becomes SEQUENCE { INTEGER r,
    // INTEGER s } in minimal DER, in place; other OIDs leave the bytes.
    virtual int32_t FormatEcdsaSignature(const char* oidText, uint8_t* signature, uint64_t* length,
                                         uint64_t capacity);
    virtual int32_t GetPublicKey(CDerKeyPair* key);
    // Null buffer: the length only; -5 when it does not fit.
    virtual int32_t GetPublicKeyInfo(uint8_t* buffer, uint64_t* length);
    // Takes a copy of a SubjectPublicKeyInfo that the key coder accepts.
    virtual int32_t SetPublicKeyInfo(const uint8_t* bytes, uint64_t length);
    virtual bool IsPublicKeyInfo(const uint8_t* bytes, uint64_t length);
    // 0 (RSA), 3 (EC) or -1.
    virtual int32_t GetKeyType();
    // Upper-case hex of the SHA-1 thumbprint, cut to the capacity.
    virtual int32_t GetThumbprintText(char* text, uint64_t capacity);
    // SHA-1 of the encoding (20 bytes); a null buffer gives the length.
    virtual int32_t GetThumbprint(uint8_t* buffer, uint64_t* length);
    // True when the hex text (any case, even length) begins the thumbprint.
    virtual bool IsThumbprintText(const char* text);
    virtual int32_t GetSerialNumberText(char* text, uint64_t capacity);

    // ---- Names as text, rules and templates ----
    virtual int32_t GetNameText(bool subject, char* buffer, uint64_t capacity, bool shortNames);
    virtual int32_t SetName(bool subject, const char* text);
    virtual bool MatchRules(bool subject, const char* rules);
    virtual bool MatchName(bool subject, const char* pattern);
    virtual bool IsSameName(bool subject, CDerCert& other);
    virtual int32_t ExpandNames(char* text, uint64_t capacity);
    virtual int32_t ExpandNameTemplate(const char* word, const char* nameText, char* text, uint64_t capacity);
    virtual int32_t ExpandUpn(char* text, uint64_t capacity);
    virtual int32_t ExpandSerialNumber(char* text, uint64_t capacity);
    virtual int32_t ExpandThumbprint(char* text, uint64_t capacity);
    virtual int32_t ExpandTemplates(char* text, uint64_t capacity);
    virtual int32_t ExpandCertificateValue(char* text, uint64_t capacity);

    // notBefore and notAfter texts; 1 done, 0 when either does not fit.
    virtual int32_t GetValidity(char* notBefore, uint64_t beforeCapacity, char* notAfter,
                                uint64_t afterCapacity);
    // Two UTCTime texts (YYMMDDHHMMSSZ).
    virtual int32_t SetValidity(const char* notBefore, const char* notAfter);
    virtual int32_t GetKeyUsage(uint8_t* usage);
    virtual bool HasExtendedKeyUsage(const char* purpose);
    virtual bool GetDisplayName(bool subject, char* buffer, uint64_t capacity);
    virtual int32_t GetNameAttribute(bool subject, const char* key, char* buffer, uint64_t capacity);
    virtual bool FormatText(const char* templates, char* buffer, uint64_t capacity);
    virtual int32_t HasExtension(const char* oidText);
    virtual int32_t GetExtensionAt(uint64_t index, const DerExtension** entry, const uint8_t** value,
                                   uint64_t* length);
    virtual int32_t GetExtension(const char* oidText, const uint8_t** value, uint64_t* length);
    // value: a whole extnValue element (OCTET STRING tag and length).
    virtual int32_t SetExtension(const char* oidText, const uint8_t* value, uint64_t length);
    // With email: the subject's e-mail attribute, else the first rfc822Name
    // of subjectAltName.  Without: the first otherName of the user principal
    // name type.  0 when found, -1 when not.
    virtual int32_t GetEmail(char* buffer, uint64_t capacity, bool email);
    virtual bool IsCa(bool rootOnly);
    virtual bool IsRootCa();
    virtual bool IsExpired();
    virtual bool HasSmartCardLogon();

    // ---- The pieces of the coder ----
    virtual int32_t DecodeInfo(const uint8_t* element, uint64_t length);
    virtual int32_t EncodeInfo(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeSignatureAlgorithm(const uint8_t* element, uint64_t length);
    virtual int32_t EncodeSignatureAlgorithm(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeSignatureValue(const uint8_t* element, uint64_t length);
    virtual int32_t EncodeSignatureValue(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeVersion(const uint8_t* element, uint64_t length, bool* notConsumed);
    virtual int32_t EncodeVersion(uint8_t* buffer, uint64_t* length, uint64_t capacity);
    virtual int32_t DecodeSerialNumber(const uint8_t* element, uint64_t length, bool* notConsumed);
    virtual int32_t EncodeSerialNumber(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeInfoAlgorithm(const uint8_t* element, uint64_t length, bool* notConsumed);
    virtual int32_t EncodeInfoAlgorithm(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeIssuer(const uint8_t* element, uint64_t length, bool* notConsumed);
    virtual int32_t EncodeIssuer(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeValidity(const uint8_t* element, uint64_t length, bool* notConsumed);
    virtual int32_t EncodeValidity(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeSubject(const uint8_t* element, uint64_t length, bool* notConsumed);
    virtual int32_t EncodeSubject(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodePublicKeyInfo(const uint8_t* element, uint64_t length, bool* notConsumed);
    virtual int32_t EncodePublicKeyInfo(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeExtensions(const uint8_t* element, uint64_t length, bool* notConsumed);
    virtual int32_t EncodeExtensions(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeExtension(const uint8_t* element, uint64_t length, DerExtension* entry);
    virtual int32_t EncodeExtension(const DerExtension& entry, uint8_t* buffer, uint64_t* length);

    // The serialNumber INTEGER from an unsigned big-endian magnitude (the
    // one field the building operations above do not reach).
    int32_t SetSerialNumber(const uint8_t* magnitude, uint64_t length);

    // Read-only views of the fields, for the signature check and the
    // certificate helpers.
    const DerValue& SerialNumber() const { return m_serial; }
    const DerValue& Issuer() const { return m_issuer; }
    const DerValue& Subject() const { return m_subject; }
    const DerValue& PublicKeyInfo() const { return m_publicKeyInfo; }
    const DerAlgorithm& SignatureAlgorithm() const { return m_signatureAlgorithm; }
    const DerAlgorithm& InfoAlgorithm() const { return m_infoAlgorithm; }
    // The keyUsage bits (after the unused-bits byte); empty when absent.
    const DerValue& KeyUsageBits() const { return m_keyUsage; }
    // The cA flag of basicConstraints; false without the extension.
    bool HasCaFlag() const { return m_ca.present && m_ca.value != 0; }
    const char* IssuerText() const { return m_issuerText ? m_issuerText : ""; }
    const char* SubjectText() const { return m_subjectText ? m_subjectText : ""; }
    bool IsSelfIssued() const { return m_selfIssued.value != 0; }

protected:
    // Copies bytes into the area; null when they do not fit.
    uint8_t* AreaAppend(const uint8_t* bytes, uint64_t length);
    uint64_t AreaFree() const { return kAreaSize - m_areaUsed; }
    // Walks the children of the top SEQUENCE into the three decoders.
    int32_t DecodeTop();
    // Self-issued flag, name texts and the expired flag after a decode.
    void FinishDecode(uint64_t inputLength);
    // The stored text of the issuer or the subject ("" when none).
    const char* NameText(bool subject) const { return subject ? SubjectText() : IssuerText(); }
    // The GeneralNames of subjectAltName; false when absent or malformed.
    bool GetAltNames(const uint8_t** names, uint64_t* length);
    // Replaces %W.key% placeholders from a name text.
    void ExpandNameAttributes(const char* word, const char* nameText, char* text, uint64_t capacity);
    // One alternative of FormatText with its placeholders filled in.
    void FillTemplate(const char* alternative, char* out, uint64_t capacity);

    DerValue m_info;
    DerAlgorithm m_signatureAlgorithm;
    DerValue m_signatureValue;
    DerInteger m_version;
    DerAlgorithm m_infoAlgorithm;
    DerValue m_notBefore;
    DerValue m_notAfter;
    DerValue m_publicKeyInfo;
    DerExtension m_extensions[kExtensions];
    DerValue m_serial;
    DerValue m_issuer;
    DerValue m_subject;
    DerValue m_keyUsage;
    DerInteger m_ca;
    DerInteger m_selfIssued;
    DerInteger m_expired;
    char* m_issuerText = nullptr;
    char* m_subjectText = nullptr;
    uint8_t m_area[kAreaSize] = {};
    uint64_t m_areaUsed = 0;
    CBuffer m_publicKeyCopy; // what SetPublicKeyInfo stored
};

// ---- Names as text (free helpers of the coder) ----

// The Name element as text (see the top of this file), zero-terminated in
// buffer; -3 at the first malformed RDN, -5 when the text does not fit.
int32_t DerNameToText(const uint8_t* name, uint64_t length, char* buffer, uint64_t capacity, bool shortNames);
// A directory string as UTF-8 without terminator: BMPString from UTF-16,
// TeletexString from Latin-1, any other string as it is with '+', ',', ';'
// and '=' removed.  outputLength: in capacity, out bytes written.
int32_t DerStringToText(const uint8_t* element, uint64_t length, uint8_t* output, uint64_t* outputLength);
// True when an attribute of the name text with the key's OID has a value
// that matches the pattern value ('*' at the end: prefix; '?': any byte).
bool DerNameMatchAttribute(const char* key, const char* value, const char* nameText);
