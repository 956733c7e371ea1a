// What the Gemplus key tests share: the family's test key, the records of
// a key operation and the driver's private operations with their outputs,
// every result for OpenSSL (OpenSslOracle.h) to judge.
#pragma once

#include "pkcs11/cards/OpenSslOracle.h"
#include "pkcs11/cards/gemplus/CCardGemplus.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/gemplus/GemplusCards.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace gemplus_keys
{

using cardsim::Bytes;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline PkeyPtr Own(EVP_PKEY* key)
{
    return PkeyPtr(key, &EVP_PKEY_free);
}

// The RSA 2048 key of card key 01 (tests/data/gemplus/rsa-key.pem).
inline PkeyPtr CardRsaKey()
{
    FILE* pem = std::fopen(cardsim::TestDataPath("gemplus/rsa-key.pem").c_str(), "r");
    EVP_PKEY* key = pem != nullptr ? PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr) : nullptr;
    if (pem != nullptr)
        std::fclose(pem);
    return Own(key);
}

inline PinRecord UserPin()
{
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = cardsim::gemplus::kPin;
    pin.SetValue(reinterpret_cast<const uint8_t*>(cardsim::gemplus::kPinValue), 4);
    return pin;
}

inline Bytes Digest(const EVP_MD* md, const std::string& text)
{
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned length = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &length, md, nullptr);
    return out;
}

// One private operation of the driver on key reference kk with the user
// PIN; the output has capacity bytes and keeps its fill where nothing was
// written.
enum class Operation
{
    kSign,
    kDecrypt,
    kDerive,
};
inline Bytes Run(CCardGemplus& driver, Operation operation, CK_MECHANISM_TYPE mechanism, uint8_t kk,
                 const Bytes& input, size_t capacity, CK_RV* rv, uint64_t word = 0, Bytes* whole = nullptr)
{
    CardPath key;
    key.reference = kk;
    PinRecord pin = UserPin();
    Bytes data = input;
    Bytes out(capacity, 0xEE);
    CardSpan in{data.size(), data.data()};
    CardSpan output{out.size(), out.data()};
    switch (operation)
    {
    case Operation::kSign:
        *rv = driver.Sign(mechanism, &key, &pin, &in, &output);
        break;
    case Operation::kDecrypt:
        *rv = driver.Decrypt(mechanism, word, &key, &pin, &in, &output);
        break;
    case Operation::kDerive:
        *rv = driver.DeriveKey(mechanism, &key, &pin, &in, &output);
        break;
    }
    if (whole != nullptr)
        *whole = out;
    out.resize(*rv == CKR_OK ? output.length : 0);
    return out;
}

// The public key of a record the driver read or generated.
inline PkeyPtr PublicOf(const CardKeyRecord& key, const char* curve = "prime256v1")
{
    if (key.keyType == CARD_KEY_RSA)
        return Own(cardsim::oracle::RsaPublicKey(key.modulus, key.modulusLength, key.publicExponent,
                                                 key.publicExponentLength));
    Bytes point = {0x04};
    point.insert(point.end(), key.pointX, key.pointX + key.coordinateSize);
    point.insert(point.end(), key.pointY, key.pointY + key.coordinateSize);
    return Own(cardsim::oracle::EcPublicKey(curve, point));
}

// The public key the driver reads of a reference; null when none.
inline PkeyPtr ReadBack(CCardGemplus& driver, uint8_t kk)
{
    CardPath path;
    path.reference = kk;
    auto key = std::make_unique<CardKeyRecord>();
    if (driver.ReadPublicKey(&path, key.get()) != CKR_OK || key->valid == 0)
        return Own(nullptr);
    return PublicOf(*key);
}

// A key record holding an OpenSSL RSA key for import.
inline std::unique_ptr<CardKeyRecord> RsaImportRecord(EVP_PKEY* rsa)
{
    auto key = std::make_unique<CardKeyRecord>();
    key->keyType = CARD_KEY_RSA;
    cardsim::oracle::RsaCrtParts(rsa, key.get());
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(rsa, "n", &n);
    EVP_PKEY_get_bn_param(rsa, "e", &e);
    key->modulusLength = static_cast<uint64_t>(BN_bn2bin(n, key->modulus));
    key->publicExponentLength = static_cast<uint64_t>(BN_bn2bin(e, key->publicExponent));
    key->keySize = 8 * key->modulusLength;
    BN_free(n);
    BN_free(e);
    return key;
}

// A key record that asks the card for an RSA key of bits, exponent 65537.
inline std::unique_ptr<CardKeyRecord> RsaGenerationRecord(uint64_t bits)
{
    auto key = std::make_unique<CardKeyRecord>();
    key->keyType = CARD_KEY_RSA;
    key->generateOnCard = 1;
    key->keySize = bits;
    key->publicExponentLength = 3;
    key->publicExponent[0] = 0x01;
    key->publicExponent[2] = 0x01;
    return key;
}

} // namespace gemplus_keys
