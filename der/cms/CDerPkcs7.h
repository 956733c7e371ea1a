// CMS / PKCS#7 messages (RFC 5652): a ContentInfo holding data, signedData
// with one SignerInfo and its signed attributes, or envelopedData with
// key-transport (RSA) and key-agreement (EC, RFC 5753) recipients.
//
// The class only encodes and decodes.  Digests, signatures, key wrapping and
// content encryption are made by its users, who hand it the results:
//
// Signing: SetData (embedded content only), SetHostName, SetSigningTime,
// SetDigest, SetCertificates (signer first), GetSignedAttributes for the
// bytes to sign, SetSignature, Encode.  ECDSA signatures may be given as the
// raw r || s of a token; they are stored as SEQUENCE { r, s }.
//
// Encrypting: SetEnvelopedData, AddKeyTransRecipient or AddKeyAgreeRecipient
// per recipient, Encode.
//
// Decoding fills the fields with references into the parse copy of CDer
// and with owned copies; every length and count taken from the message is
// checked against the bytes that remain before it is used.
//
// Trace lines use the component word "DerPkcs7".
#pragma once

#include "der/asn1/CDer.h"
#include "der/asn1/CDerKeyPair.h" // kOidRsaPss
#include "der/asn1/Der.h"
#include "foundation/util/CBuffer.h"

#include <cstdint>

class CDerCert;

inline constexpr const char* kOidPkcs7Data = "1.2.840.113549.1.7.1";
inline constexpr const char* kOidPkcs7SignedData = "1.2.840.113549.1.7.2";
inline constexpr const char* kOidPkcs7EnvelopedData = "1.2.840.113549.1.7.3";
inline constexpr const char* kOidPkcs9ContentType = "1.2.840.113549.1.9.3";
inline constexpr const char* kOidPkcs9MessageDigest = "1.2.840.113549.1.9.4";
inline constexpr const char* kOidPkcs9SigningTime = "1.2.840.113549.1.9.5";
inline constexpr const char* kOidHostInfo = "1.2.752.179.11.1";

// Most recipient keys one key-agreement record holds.
constexpr uint64_t kDerMaxRecipientKeys = 8;

// One recipient of a key-agreement record.
struct DerRecipientKey
{
    DerValue issuer;       // the issuer Name element
    DerValue serialNumber; // added: the INTEGER element; decoded: its contents
    CBuffer encryptedKey;  // the wrapped content key
};

// One recipient of an EnvelopedData.
struct DerRecipientInfo
{
    uint64_t kind = 0; // 1 key transport, 2 key agreement
    DerInteger version;
    // Key transport.
    DerValue issuer;       // the issuer Name element
    DerValue serialNumber; // added: the INTEGER element; decoded: its contents
    DerAlgorithm keyEncryptionAlgorithm;
    CBuffer encryptedKey;
    // Key agreement.
    CBuffer originator;                 // the encoded OriginatorIdentifierOrKey choice
    DerAlgorithm keyAgreementAlgorithm; // its parameters: the encoded key-wrap AlgorithmIdentifier
    DerAlgorithm keyWrapAlgorithm;
    uint64_t keyCount = 0;
    DerRecipientKey keys[kDerMaxRecipientKeys];
};

class CDerPkcs7 : public CDer
{
public:
    static constexpr uint64_t kMaxRecipients = 100;

    CDerPkcs7() = default;
    ~CDerPkcs7() override;

    int32_t Decode(const uint8_t* bytes, uint64_t length) override;
    int32_t Encode(uint8_t* buffer, uint64_t* length) override;

    // ---- Setters and results ----
    virtual int32_t SetData(const uint8_t* content, uint64_t length, const char* contentTypeOid);
    virtual int32_t SetEnvelopedData(const uint8_t* encrypted, uint64_t length, const char* cipherOid,
                                     const uint8_t* parameters, uint64_t parametersLength);
    virtual int32_t SetDigest(const char* digestOid, const uint8_t* digest, uint64_t length);
    // 0 = now.
    virtual int32_t SetSigningTime(int64_t time);
    virtual int32_t SetHostName(const char* hostName);
    // The objects stay the caller's and must outlive Encode.
    virtual int32_t SetCertificates(CDerCert** certificates, uint64_t count);
    // "oid" or "oid,hash oid" (RSASSA-PSS).
    virtual int32_t SetSignature(const char* algorithm, const uint8_t* signature, uint64_t length);
    // The signed attributes in the SET form that is signed (first byte 0x31).
    virtual int32_t GetSignedAttributes(uint8_t* buffer, uint64_t* length);
    virtual int32_t AddKeyAgreeRecipient(CDerCert* certificate, const uint8_t* originator,
                                         uint64_t originatorLength, const char* agreementOid,
                                         const char* wrapOid, const uint8_t* wrappedKey,
                                         uint64_t wrappedKeyLength);
    virtual int32_t AddKeyTransRecipient(CDerCert* certificate, const char* keyEncryptionOid,
                                         const uint8_t* encryptedKey, uint64_t length);
    // True when the first value of the first decoded signed attribute with
    // this OID holds exactly these bytes.
    virtual bool VerifyAttribute(const char* oidText, const uint8_t* value, uint64_t length);

    // ---- The pieces of the coder ----
    virtual int32_t EncodeContentInfo(const char* contentTypeOid, uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeContentInfo(const uint8_t* element, uint64_t length);
    virtual int32_t EncodeData(const CBuffer& data, uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeData(CBuffer& data, const uint8_t* element, uint64_t length);
    virtual int32_t EncodeSignedData(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeSignedData(const uint8_t* element, uint64_t length);
    virtual int32_t EncodeEnvelopedData(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeEnvelopedData(const uint8_t* element, uint64_t length);
    virtual int32_t EncodeVersion(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeVersion(const uint8_t* element, uint64_t length);
    virtual int32_t EncodeDigestAlgorithms(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeDigestAlgorithms(const uint8_t* element, uint64_t length);
    virtual int32_t EncodeCertificates(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeCertificates(const uint8_t* element, uint64_t length);
    virtual int32_t EncodeSignerInfos(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeSignerInfos(const uint8_t* element, uint64_t length);
    virtual int32_t EncodeIssuerAndSerial(uint8_t* buffer, uint64_t* length, const DerValue& issuer,
                                          const DerValue& serialNumber);
    virtual int32_t EncodeSignerIdentifier(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeIssuerAndSerial(const uint8_t* element, uint64_t length, DerValue* issuer,
                                          DerValue* serialNumber);
    virtual int32_t DecodeSignerIdentifier(const uint8_t* element, uint64_t length);
    virtual int32_t EncodeSignedAttributes(uint8_t* buffer, uint64_t* length);
    virtual int32_t SetSignedAttributesElement(const uint8_t* element, uint64_t length);
    virtual int32_t EncodeAttribute(const char* oidText, const uint8_t* value, uint64_t valueLength,
                                    uint8_t* buffer, uint64_t* length);
    // oid: the attribute's OID element and text; values: the SET contents.
    virtual int32_t DecodeAttribute(const uint8_t* element, uint64_t length, DerAlgorithm* oid,
                                    DerValue* values);
    virtual int32_t EncodeContentTypeAttribute(const char* contentTypeOid, uint8_t* buffer, uint64_t* length);
    virtual int32_t EncodeSigningTimeAttribute(uint8_t* buffer, uint64_t* length);
    virtual int32_t EncodeMessageDigestAttribute(uint8_t* buffer, uint64_t* length);
    virtual int32_t EncodeHostInfoAttribute(uint8_t* buffer, uint64_t* length);
    virtual int32_t EncodeRecipientInfos(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeRecipientInfos(const uint8_t* element, uint64_t length);
    virtual int32_t EncodeKeyTransRecipient(uint8_t* buffer, uint64_t* length,
                                            const DerRecipientInfo& record);
    virtual int32_t DecodeKeyTransRecipient(const uint8_t* element, uint64_t length,
                                            DerRecipientInfo& record);
    virtual int32_t EncodeKeyAgreeRecipient(uint8_t* buffer, uint64_t* length,
                                            const DerRecipientInfo& record);
    virtual int32_t DecodeKeyAgreeRecipient(const uint8_t* element, uint64_t length,
                                            DerRecipientInfo& record);
    virtual int32_t EncodeRecipientEncryptedKeys(uint8_t* buffer, uint64_t* length,
                                                 const DerRecipientKey* keys, uint64_t count);
    // count: in room, out keys decoded.
    virtual int32_t DecodeRecipientEncryptedKeys(const uint8_t* element, uint64_t length,
                                                 DerRecipientKey* keys, uint64_t* count);
    virtual int32_t EncodeRecipientEncryptedKey(uint8_t* buffer, uint64_t* length,
                                                const DerRecipientKey& key);
    virtual int32_t DecodeRecipientEncryptedKey(const uint8_t* element, uint64_t length,
                                                DerRecipientKey& key);
    virtual int32_t EncodeEncryptedContentInfo(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeEncryptedContentInfo(const uint8_t* element, uint64_t length);
    virtual int32_t ReservedSlot();
    virtual int32_t DecodeEncapsulatedContent(const uint8_t* element, uint64_t length);
    // Replaces (append false) or extends the buffer by the bytes.
    virtual int32_t AppendBuffer(const uint8_t* bytes, uint64_t length, CBuffer& buffer, bool append);

    // ---- Read-only views for the message helpers and tests ----
    const DerInteger& Version() const { return m_version; }
    const char* ContentTypeText() const { return m_decodedTypeText; }
    const DerValue& ContentTypeElement() const { return m_decodedType; }
    const CBuffer& Data() const { return m_data; }
    const CBuffer& Signature() const { return m_signature; }
    const DerAlgorithm& SignatureAlgorithm() const { return m_signatureAlgorithm; }
    const DerAlgorithm& DigestAlgorithm() const { return m_digestAlgorithm; }
    const DerValue& SignedAttributes() const { return m_signedAttributes; }
    // The decoded SignerInfo's sid element: SEQUENCE { issuer, serialNumber }
    // or [0] subjectKeyIdentifier; empty before a decode.
    const DerValue& SignerIdentifier() const { return m_signerIdentifier; }
    const char* SigningTime() const { return m_signingTime; }
    CDerCert* Certificate(uint64_t index) const
    {
        return index < m_certificateCount ? m_certificates[index] : nullptr;
    }
    uint64_t CertificateCount() const { return m_certificateCount; }
    // The certificate of the message that the decoded SignerInfo names (by
    // issuer and serial number, or by subject key identifier); null when
    // none does.
    CDerCert* FindSignerCertificate() const;
    const DerAlgorithm& ContentEncryptionAlgorithm() const { return m_contentEncryption; }
    const CBuffer& EncryptedContent() const { return m_encryptedContent; }
    const DerRecipientInfo* Recipient(uint64_t index) const
    {
        return index < m_recipientCount ? &m_recipients[index] : nullptr;
    }
    uint64_t RecipientCount() const { return m_recipientCount; }

private:
    void FreeCertificates();
    void FreeRecipients();
    // A recipient array of room records (zeroed); null when memory is short.
    static DerRecipientInfo* NewRecipients(uint64_t room);

    DerInteger m_version;
    DerAlgorithm m_contentType; // OID text only
    CBuffer m_data;
    CBuffer m_digest;
    DerValue m_signedAttributes;
    DerValue m_signerIdentifier;
    CBuffer m_signature;
    DerAlgorithm m_signatureAlgorithm;
    DerAlgorithm m_contentEncryption;
    CBuffer m_encryptedContent;
    DerValue m_decodedType;
    char m_decodedTypeText[kDerOidTextSize] = {};
    DerAlgorithm m_digestAlgorithm;
    char m_signingTime[14] = {};
    char m_hostName[256] = {};
    CDerCert** m_certificates = nullptr;
    uint64_t m_certificateCount = 0;
    bool m_ownsCertificates = false;
    DerRecipientInfo* m_recipients = nullptr;
    uint64_t m_recipientCount = 0;
    CBuffer m_pssParameters;
};

// SEQUENCE { PrintableString host name, PrintableString address text } of
// the host-information attribute.  length: in capacity, out bytes written.
int32_t DerEncodeHostInfo(const char* hostName, uint8_t* buffer, uint64_t* length);
