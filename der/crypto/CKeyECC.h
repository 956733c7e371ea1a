// An EC key as the PKCS#11 EC engines and key-pair generation hold it: the
// curve's name and identifier, its sizes and the coordinates X, Y and the
// private value d as big-endian byte strings of the coordinate size.  The
// byte buffers are wiped when they are released.
//
// CKA_EC_POINT as this system writes it: the PKCS#11 form, a DER OCTET
// STRING whose contents are the uncompressed point 04 || X || Y, each
// coordinate exactly the coordinate size.  Older objects of this system hold
// an OCTET STRING of X || Y without the 0x04 byte; both forms are read.
#pragma once

#include <cstddef>
#include <cstdint>

struct EccCurve;

class CKeyECC
{
public:
    // Capacity of the name and identifier texts, terminating zero included.
    static constexpr size_t kTextSize = 32;

    uint8_t hasPrivate = 0;
    char curveName[kTextSize] = {};
    char curveOid[kTextSize] = {};
    uint64_t bits = 0;
    uint64_t bytes = 0;
    uint8_t* x = nullptr; // bytes each, owned
    uint8_t* y = nullptr;
    uint8_t* d = nullptr;

    CKeyECC() = default;
    ~CKeyECC();
    CKeyECC(const CKeyECC&) = delete;
    CKeyECC& operator=(const CKeyECC&) = delete;

    // Loads a key from CKA_EC_PARAMS (a DER OBJECT IDENTIFIER), CKA_EC_POINT
    // (an OCTET STRING of 04 || X || Y, or of X || Y with each half
    // right-aligned in the coordinate size) and optionally the private value (at most the coordinate size
    // after leading zero bytes).  The key is cleared first.
    virtual bool Load(const uint8_t* params, size_t paramsLength, const uint8_t* point, size_t pointLength,
                      const uint8_t* privateValue, size_t privateLength);
    // Private value of the curve named by the DER identifier (padded with
    // leading zeros to the coordinate size) and its public point d x G.
    virtual bool LoadPrivate(const uint8_t* params, size_t paramsLength, size_t privateLength,
                             const uint8_t* privateValue);
    // The first table curve of that coordinate size, with X, Y and d (null:
    // no private value), each of byteSize bytes.
    virtual bool SetKey(size_t byteSize, const uint8_t* xValue, const uint8_t* yValue, const uint8_t* dValue);
    // Sizes the key for a curve of keyBits bits with zeroed X, Y and d; with
    // clearFirst the names and the private flag are cleared too.  False
    // when memory is short.
    virtual bool Create(uint64_t keyBits, bool clearFirst);
    // Wipes and frees the buffers and clears everything else.
    void Clear();

    // Names a curve given by explicit parameters: the first table curve of
    // the same coordinate size whose p, a, b, Gx and Gy equal the record's
    // gives it its bit size, name and identifier (the order is not
    // compared).  False when no table curve matches.
    static bool IdentifyCurve(EccCurve* curve);

private:
    void FreeBuffers();
};
