// PKCS#10 certification requests (RFC 2986).  A request is built and read
// like a certificate whose signed part is a CertificationRequestInfo:
// SEQUENCE { version INTEGER, subject Name, subjectPKInfo, [0] attributes }.
// The subject, public key, signature algorithm and signature fields, the
// name operations and the extension table are those of CDerCert.
//
// Building a request: SetRequestKeyUsage and/or AddAttribute, then
// SetPublicKeyInfo, SetName(true, ...), GetInfoEncoding for the bytes to
// sign, the signature made outside (ECDSA: FormatEcdsaSignature turns r||s
// into SEQUENCE { r, s }), SetSignature with the algorithm and Encode.
//
// Attributes: the ones added with AddAttribute are written as they were
// added; without any, a non-zero key-usage byte is requested as an
// extensionRequest holding one keyUsage extension; otherwise the attribute
// set is empty.  The extension table of CDerCert is never written into a
// request.  Decoding reads the extensions of the first attribute (an
// extensionRequest) into the extension table.
//
// Trace lines use the component word "Der Pkcs10".
#pragma once

#include "der/x509/CDerCert.h"
#include "foundation/util/CBuffer.h"

#include <cstddef>
#include <cstdint>

inline constexpr const char* kOidExtensionRequest = "1.2.840.113549.1.9.14";
inline constexpr const char* kOidSigningTime = "1.2.840.113549.1.9.5";

class CDerPkcs10 : public CDerCert
{
public:
    CDerPkcs10();
    ~CDerPkcs10() override;

    // Decodes a request; bytes after it are ignored.  Undecodable input
    // gives -3 or -4 (or the code of the failing field decoder).
    int32_t Decode(const uint8_t* bytes, uint64_t length) override;
    // SEQUENCE { info, signature algorithm, signature }.
    int32_t Encode(uint8_t* buffer, uint64_t* length) override;
    // The CertificationRequestInfo to sign: as received for a decoded
    // request, else encoded from the fields (a request info names no
    // signature algorithm, so none is needed here).  -5 with the needed
    // length when the capacity is smaller.
    int32_t GetInfoEncoding(uint8_t* buffer, uint64_t* length) override;
    // As CDerCert's, but an ECDSA signature that is not yet SEQUENCE { r, s }
    // (the raw r || s a token returns) is turned into that form first, so
    // no request ever carries a raw ECDSA value.  RSASSA-PSS is named as
    // "1.2.840.113549.1.1.10,<hash OID>" and gets its parameters (MGF1 of
    // the hash, a salt of the hash's length).
    int32_t SetSignature(const char* oidText, const uint8_t* signature, uint64_t length) override;

    int32_t DecodeInfo(const uint8_t* element, uint64_t length) override;
    int32_t EncodeInfo(uint8_t* buffer, uint64_t* length) override;
    // INTEGER 02 01 vv; any other element is left for the next field.
    int32_t DecodeVersion(const uint8_t* element, uint64_t length, bool* notConsumed) override;
    // Always an INTEGER (0 unless set).
    int32_t EncodeVersion(uint8_t* buffer, uint64_t* length, uint64_t capacity) override;
    // In a request the extensions field is the attribute set.
    int32_t DecodeExtensions(const uint8_t* element, uint64_t length, bool* notConsumed) override;
    int32_t EncodeExtensions(uint8_t* buffer, uint64_t* length) override;

    // [0] attributes: the extensions of the first attribute go into the
    // extension table; other attributes are ignored.
    virtual int32_t DecodeAttributes(const uint8_t* element, uint64_t length, bool* notConsumed);
    virtual int32_t EncodeAttributes(uint8_t* buffer, uint64_t* length);
    // Appends SEQUENCE { OID, SET { value } }; value is one whole encoded
    // element (a UTCTime, an Extensions SEQUENCE, ...).  -2 without memory
    // (the attributes added so far stay as they were).
    virtual int32_t AddAttribute(const char* oidText, const uint8_t* value, uint64_t length);

    // The first byte of the keyUsage bits to request (0 = none).
    void SetRequestKeyUsage(uint8_t usage) { m_requestKeyUsage = usage; }
    uint8_t RequestKeyUsage() const { return m_requestKeyUsage; }
    // The attributes added so far, one encoded Attribute after another.
    const CBuffer& Attributes() const { return m_attributes; }

private:
    int32_t SetPssSignature(const char* oidText, const char* comma, const uint8_t* signature,
                            uint64_t length);
    // The decoder of info field 0 (version) to 3 (attributes).
    int32_t DecodeField(size_t field, const uint8_t* element, uint64_t length, bool* notConsumed);

    uint8_t m_requestKeyUsage = 0;
    CBuffer m_attributes; // kept by Clear: added attributes stay for every encoding
};
