// The reader of PKCS#12 files (PFX, RFC 7292): the outer PFX with its
// MacData and authenticated safe, and on request the inner structures (the
// ContentInfos of the authenticated safe, EncryptedData, SafeContents,
// SafeBags, certificate bags and shrouded key bags).  Nothing is decrypted
// here: key derivation, decryption and the MAC check belong to the import.
//
// Every record refers into the caller's copy of the bytes and owns nothing,
// so the copy must outlive it.  The decoders take that copy writable: the
// segments of a constructed (BER) OCTET STRING are joined in place, where
// the segments stood.  Every decoder returns 0 or a negative code (-3 a
// required element is missing or carries the wrong tag, -4 an element could
// not be read, -666 an unsupported authenticated-safe content type, other
// codes from the DER core) and stops at its first failure; what it filled
// before stays in the record.
#pragma once

#include "der/asn1/Der.h"

#include <cstddef>
#include <cstdint>

// Places for the ContentInfos of an authenticated safe and for SafeBags.
constexpr size_t kPkcs12MaxSafes = 64;
constexpr size_t kPkcs12MaxBags = 64;

// Content types of a ContentInfo.
constexpr int kPkcs12ContentOther = 0;
constexpr int kPkcs12ContentData = 1;          // 1.2.840.113549.1.7.1
constexpr int kPkcs12ContentEncryptedData = 2; // 1.2.840.113549.1.7.6

// Bag types, from the bag OID 1.2.840.113549.1.12.10.1.n.
constexpr int kPkcs12BagUnknown = 0;
constexpr int kPkcs12BagKey = 1;          // PKCS#8 PrivateKeyInfo
constexpr int kPkcs12BagShroudedKey = 2;  // EncryptedPrivateKeyInfo
constexpr int kPkcs12BagCertificate = 3;  // CertBag
constexpr int kPkcs12BagCrl = 4;          // kept, not decoded
constexpr int kPkcs12BagSecret = 5;       // kept, not decoded
constexpr int kPkcs12BagSafeContents = 6; // kept, not decoded

// The OID text of an X.509 certificate in a CertBag.
constexpr const char* kPkcs12X509Certificate = "1.2.840.113549.1.9.22.1";

// PBE parameters { salt, iterations }.
struct Pkcs12PbeParams
{
    DerValue salt;           // contents of the OCTET STRING
    uint32_t iterations = 1; // 1 when absent
};

// An AlgorithmIdentifier; for the six PKCS#12 password-based algorithms
// (1.2.840.113549.1.12.1.1 to .6) with SEQUENCE parameters, the PBE
// parameters are read as well.
struct Pkcs12Algorithm
{
    DerValue oid;                       // the OBJECT IDENTIFIER element
    char oidText[kDerOidTextSize] = {}; // dotted text
    DerValue parameters;                // the parameters element, head included; empty when none
    bool hasPbe = false;
    Pkcs12PbeParams pbe;
};

// A ContentInfo.
struct Pkcs12ContentInfo
{
    DerValue oid;                       // the OBJECT IDENTIFIER element
    char oidText[kDerOidTextSize] = {}; // dotted text
    int type = kPkcs12ContentOther;
    // Data: the contents of the OCTET STRING inside [0] (joined in place
    // when the OCTET STRING was constructed).  EncryptedData: the
    // [0] element's contents as they stand.  After decryption by the
    // import, the plaintext of the EncryptedData.
    DerValue content;
};

// A DigestInfo { AlgorithmIdentifier, digest }.
struct Pkcs12DigestInfo
{
    Pkcs12Algorithm algorithm;
    DerValue digest; // contents of the OCTET STRING
};

// MacData { DigestInfo, macSalt, iterations DEFAULT 1 }.
struct Pkcs12MacData
{
    Pkcs12DigestInfo digestInfo;
    DerValue salt;           // contents of the OCTET STRING
    uint32_t iterations = 1; // 1 when absent
};

// EncryptedData { version, EncryptedContentInfo { contentType, algorithm,
// [0] encryptedContent } }.
struct Pkcs12EncryptedData
{
    uint32_t version = 0; // 1 when the first element is not an INTEGER
    DerValue contentType; // the OBJECT IDENTIFIER element
    char contentTypeText[kDerOidTextSize] = {};
    Pkcs12Algorithm algorithm;
    // The encrypted bytes: the [0] primitive contents, or the OCTET STRING
    // segments of a constructed [0], joined in place.
    DerValue content;
};

// A SafeBag.  By type: key bag and secret bag keep the value's contents as
// they stand in value; a shrouded key bag has algorithm and encrypted (the
// EncryptedPrivateKeyInfo); a certificate bag has certificateType and, for
// X.509, certificate (the certificate's DER).
struct Pkcs12SafeBag
{
    DerValue oid;                       // the OBJECT IDENTIFIER element
    char oidText[kDerOidTextSize] = {}; // dotted text
    int type = kPkcs12BagUnknown;
    DerValue value; // the contents of [0]
    Pkcs12Algorithm algorithm;
    DerValue encrypted;
    char certificateType[kDerOidTextSize] = {};
    DerValue certificate;
};

// A whole PFX as the import sees it.  Zeroed before decoding (a fresh
// record, or Clear()).
struct Pkcs12Pfx
{
    uint32_t version = 0; // read, not checked
    Pkcs12ContentInfo authSafe;
    Pkcs12MacData mac;
    size_t safeCount = 0;
    Pkcs12ContentInfo safes[kPkcs12MaxSafes];
    size_t bagCount = 0;
    Pkcs12SafeBag bags[kPkcs12MaxBags];

    void Clear() { *this = Pkcs12Pfx(); }
};

// The PFX: version, authenticated safe and MacData (required).  While
// tracing is on, the input is first written to the trace data file
// "data.p12".
int32_t DerPkcs12Decode(uint8_t* der, uint64_t length, Pkcs12Pfx* pfx);
// True when the length is above 4, the first byte is 0x30 and a private copy
// decodes with DerPkcs12Decode.  Never fails.
bool DerPkcs12IsPfx(const uint8_t* bytes, uint64_t length);

// The parts, each from its outer SEQUENCE (for a ContentInfo the SEQUENCE
// element).
int32_t DerPkcs12DecodeAuthSafe(uint8_t* element, uint64_t length, Pkcs12ContentInfo* info);
int32_t DerPkcs12DecodeMacData(uint8_t* element, uint64_t length, Pkcs12MacData* mac);
int32_t DerPkcs12DecodeDigestInfo(uint8_t* element, uint64_t length, Pkcs12DigestInfo* info);
int32_t DerPkcs12DecodePbeAlgorithm(uint8_t* element, uint64_t length, Pkcs12Algorithm* algorithm);
int32_t DerPkcs12DecodePbeParams(uint8_t* element, uint64_t length, Pkcs12PbeParams* params);
// Up to *count ContentInfos of an AuthenticatedSafe; *count out: the number
// decoded.
int32_t DerPkcs12DecodeSafes(uint8_t* element, uint64_t length, Pkcs12ContentInfo* safes, size_t* count);
// Up to *count SafeBags of a SafeContents; *count out: the number decoded.
int32_t DerPkcs12DecodeSafeContents(uint8_t* element, uint64_t length, Pkcs12SafeBag* bags, size_t* count);
int32_t DerPkcs12DecodeSafeBag(uint8_t* element, uint64_t length, Pkcs12SafeBag* bag);
int32_t DerPkcs12DecodeCertBag(uint8_t* element, uint64_t length, Pkcs12SafeBag* bag);
int32_t DerPkcs12DecodeShroudedKey(uint8_t* element, uint64_t length, Pkcs12SafeBag* bag);
int32_t DerPkcs12DecodeEncryptedData(uint8_t* element, uint64_t length, Pkcs12EncryptedData* data);
int32_t DerPkcs12DecodeEncryptedContent(uint8_t* element, uint64_t length, Pkcs12EncryptedData* data);
