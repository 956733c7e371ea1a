// One RSA or elliptic-curve key held as references to its components, and
// the conversions between those components and their DER forms:
// SubjectPublicKeyInfo, PKCS#8 PrivateKeyInfo, PKCS#1 RSAPublicKey and
// RSAPrivateKey, the ECPrivateKey of RFC 5915 (SEC1), bare EC points, and
// this system's own private-key form (what Encode writes for a private key):
//   RSA: SEQUENCE { algorithm, BIT STRING { 00, SEQUENCE { eight INTEGERs } } }
//   EC:  SEQUENCE { algorithm with curve, OCTET STRING { ECPrivateKey } }
// Key types are the PKCS#11 numbers CKK_RSA (0) and CKK_EC (3).
//
// Decoded fields refer into the parse copy of CDer.  Callers may also point
// the fields at their own bytes and call Encode.  The setters that take raw
// values copy them into one new block that replaces the parse copy; every
// field that referred into the old block is forgotten then.
#pragma once

#include "der/asn1/CDer.h"
#include "der/asn1/Der.h"
#include "der/crypto/Rsa.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstdint>

// Key-type object identifiers.
inline constexpr const char* kOidRsaEncryption = "1.2.840.113549.1.1.1";
inline constexpr const char* kOidRsaPss = "1.2.840.113549.1.1.10";
inline constexpr const char* kOidEcPublicKey = "1.2.840.10045.2.1";

class CDerKeyPair : public CDer
{
public:
    // Layout of `component`: [0] the whole RSA key SEQUENCE, [1..8] the
    // whole INTEGER elements and [9..16] their magnitudes (contents without
    // one leading 0x00), each in RsaPart order (modulus, publicExponent,
    // privateExponent, prime1, prime2, exponent1, exponent2, coefficient).
    // The private scalar of an EC key is the privateExponent magnitude.
    static constexpr size_t kKeySequence = 0;
    static constexpr size_t kElement = 1;
    static constexpr size_t kMagnitude = 9;
    static constexpr size_t kComponents = 17;

    DerAlgorithm algorithm;          // its OID text decides the key type
    DerValue component[kComponents]; // see above
    DerValue curve;                  // the curve's OBJECT IDENTIFIER element
    char curveText[kDerOidTextSize]; // and its dotted text
    DerValue x;                      // affine coordinates of the EC public point
    DerValue y;

    CDerKeyPair();
    ~CDerKeyPair() override;

    // Forgets algorithm, components, curve and point, and releases the
    // copies; returns 0.
    int32_t Clear() override;
    // A SubjectPublicKeyInfo or a PrivateKeyInfo (version, algorithm, key;
    // trailing attributes are ignored).
    int32_t Decode(const uint8_t* bytes, uint64_t length) override;
    // SEQUENCE { algorithm, key }: a SubjectPublicKeyInfo for a public key,
    // the system's own form for a private key (see the top of this file).
    int32_t Encode(uint8_t* buffer, uint64_t* length) override;

    // Same modulus and public exponent, or same X and Y.
    virtual bool IsSameKey(const CDerKeyPair& other) const;
    // CKK_RSA for both RSA identifiers, CKK_EC for id-ecPublicKey; -1 else.
    virtual int32_t GetKeyType(uint64_t* type) const;
    // CKK_EC, or CKK_RSA (RSASSA-PSS for the PSS mechanisms); -1 else.
    virtual int32_t SetKeyType(uint64_t type, CK_MECHANISM_TYPE mechanism);
    // Modulus bits, or the curve's bit size; 0 and -1 when unknown.
    virtual int32_t GetKeyBits(uint64_t* bits);
    // CKK_EC: first = curve OID element, second = point OCTET STRING;
    // CKK_RSA: first = public exponent, second = modulus.
    virtual int32_t SetPublicKey(uint64_t type, const uint8_t* first, uint64_t firstLength,
                                 const uint8_t* second, uint64_t secondLength, CK_MECHANISM_TYPE mechanism);
    // A SubjectPublicKeyInfo, a bare RSAPublicKey or an OCTET STRING point.
    virtual int32_t DecodeAnyPublicKey(const uint8_t* bytes, uint64_t length);
    // True while no RSA privateExponent element is held.
    virtual bool IsUnset() const;
    virtual int32_t DecodeAlgorithm(const uint8_t* element, uint64_t length);
    // The AlgorithmIdentifier; an empty OID is first chosen from what the
    // key holds (-6 when it holds neither RSA values nor a curve).
    virtual int32_t EncodeAlgorithm(uint8_t* buffer, uint64_t* length);
    // The key element, by the algorithm (-6 for other algorithms).
    virtual int32_t DecodeKey(const uint8_t* element, uint64_t length);
    virtual int32_t EncodeKey(uint8_t* buffer, uint64_t* length);
    // BIT STRING { 00, RSAPublicKey or the eight INTEGERs } or OCTET STRING
    // { RSAPrivateKey }.
    virtual int32_t DecodeRsaKey(const uint8_t* element, uint64_t length);
    // BIT STRING { 00, SEQUENCE { INTEGERs } }: two for a public key, eight
    // (no version) for a private one.
    virtual int32_t EncodeRsaKey(uint8_t* buffer, uint64_t* length);
    virtual int32_t DecodeEcKey(const uint8_t* element, uint64_t length);
    virtual int32_t EncodeEcKey(uint8_t* buffer, uint64_t* length);
    // OCTET STRING { ECPrivateKey }.
    virtual int32_t DecodeEcPrivateKey(const uint8_t* element, uint64_t length);
    virtual int32_t EncodeEcPrivateKey(uint8_t* buffer, uint64_t* length);
    // BIT STRING { 00, 04, X, Y }.
    virtual int32_t DecodeEcPoint(const uint8_t* element, uint64_t length);
    virtual int32_t EncodeEcPoint(uint8_t* buffer, uint64_t* length);
    // SHA-1 of the modulus, or of X || Y: the first min(capacity, 20) bytes;
    // false when the key holds neither.
    virtual bool GetKeyId(uint8_t* buffer, uint64_t capacity) const;
    virtual int32_t SetRsaPublicKey(const uint8_t* exponent, uint64_t exponentLength, const uint8_t* modulus,
                                    uint64_t modulusLength, CK_MECHANISM_TYPE mechanism);
    // PKCS#1 RSAPublicKey SEQUENCE { modulus, publicExponent }.
    virtual int32_t DecodeRsaPublicKey(const uint8_t* bytes, uint64_t length);
    // Curve OID element, coordinate length n, X and Y (n bytes each) and the
    // n-byte private scalar or null.
    virtual int32_t SetEcKey(const uint8_t* curveOid, uint64_t curveLength, uint64_t coordinateLength,
                             const uint8_t* pointX, const uint8_t* pointY, const uint8_t* scalar);
    // Curve OID element and the OCTET STRING { X || Y } of a point.
    virtual int32_t SetEcPublicPoint(const uint8_t* curveOid, uint64_t curveLength, const uint8_t* point,
                                     uint64_t pointLength);
    // A public value on the curve of the dotted text: X || Y, 04 || X || Y,
    // OCTET STRING { X || Y }, or a whole SubjectPublicKeyInfo of that curve.
    virtual int32_t SetEcPublicKeyValue(const char* curveOidText, const uint8_t* value, uint64_t length);
    // The OCTET STRING { X || Y } of a point without a curve.
    virtual int32_t SetEcPointValue(const uint8_t* element, uint64_t length);
    // Private scalar (when held), X and Y one after another.
    virtual int32_t GetEcKeyValue(uint8_t* buffer, uint64_t* length);
    virtual int32_t ReservedSlot();
    // A new key pair on the curve of the OID element.
    virtual int32_t SetEcCurve(const uint8_t* curveOid, uint64_t length);

    // ---- Standard forms besides the system's own ----

    // PKCS#8 PrivateKeyInfo { 0, algorithm, OCTET STRING { RSAPrivateKey or
    // ECPrivateKey without parameters } }, as OpenSSL writes it.  -1
    // without a private key.
    int32_t EncodePrivateKeyInfo(uint8_t* buffer, uint64_t* length);
    // PKCS#1 RSAPublicKey.
    int32_t EncodeRsaPublicKey(uint8_t* buffer, uint64_t* length);
    // PKCS#1 RSAPrivateKey on its own: read and written.
    int32_t DecodeRsaPrivateKey(const uint8_t* bytes, uint64_t length);
    int32_t EncodeRsaPrivateKey(uint8_t* buffer, uint64_t* length);
    // ECPrivateKey (RFC 5915 / SEC1) on its own: read and written.
    int32_t DecodeSec1PrivateKey(const uint8_t* bytes, uint64_t length);
    int32_t EncodeSec1PrivateKey(uint8_t* buffer, uint64_t* length);

    // ---- The RSA key record of the software engine ----

    // Copies the RSA values into a key fresh from RsaKeyInit: 0, -1 when no
    // modulus and public exponent are held, -2 without memory.
    int32_t ToRsaKey(RsaKey& key) const;
    // Takes copies of the key's values (leading zero bytes dropped) as an
    // rsaEncryption key; -1 without modulus and exponent, -2 without memory.
    int32_t SetRsaKey(const RsaKey& key);
    // The raw RSA public operation on a signature (its length must equal
    // the modulus length and its value be below the modulus), checked as a
    // PKCS#1 v1.5 type 1 block: 00 01, at least nine bytes FF, 00, payload.
    // True with the payload moved to the front of buffer and its length in
    // bufferLength (in: the room, at least the signature's length).
    bool RsaPublicDecrypt(const uint8_t* signature, uint64_t length, uint8_t* buffer,
                          uint64_t* bufferLength) const;

    // Shorthands of the magnitudes.
    const DerValue& Magnitude(RsaPart part) const { return component[kMagnitude + part]; }
    DerValue& Magnitude(RsaPart part) { return component[kMagnitude + part]; }

private:
    // The contents of the SEQUENCE at the start of the bytes.
    static int32_t SequenceContents(const uint8_t* bytes, uint64_t length, const uint8_t** contents,
                                    uint64_t* contentsLength, uint64_t* header);
    // Forgets the fields only (the copies stay).
    void ForgetFields();
    // Clears everything and makes block the parse copy.
    void TakeBlock(CBuffer& block);
    // Sets the algorithm to a dotted OID text with no element and no
    // parameters.
    void SetAlgorithmText(const char* oid);
    // Reads the INTEGERs of an RSA key inside the contents of its SEQUENCE.
    int32_t ReadRsaIntegers(const uint8_t* contents, uint64_t length);
    // Writes the INTEGERs of the key one after another (all eight when
    // withPrivate and a private exponent is held).
    int32_t WriteRsaIntegers(uint8_t* buffer, uint64_t* length, bool withPrivate);
    // Reads the children of an ECPrivateKey SEQUENCE.
    int32_t ReadEcPrivateKey(const uint8_t* contents, uint64_t length);
    // Writes an ECPrivateKey SEQUENCE, with or without [0] parameters.
    int32_t WriteEcPrivateKey(uint8_t* buffer, uint64_t* length, bool withCurve);
    // Sets curve and curveText from an OID element; -3 when it is none.
    int32_t TakeCurve(const uint8_t* oid, uint64_t available);
};
