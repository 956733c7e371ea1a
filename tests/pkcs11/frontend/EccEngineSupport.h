// Shared pieces of the EC and key-generation engine tests: a read/write
// session over the in-memory session token with the user logged in, EC keys
// of OpenSSL and their values, OpenSSL keys rebuilt from the public
// attributes of key objects, and signatures converted between the raw
// r || s of PKCS#11 and DER.
#pragma once

#include "der/crypto/OpenSslMechanismDigest.h"
#include "pkcs11/frontend/ByteSupport.h"
#include "pkcs11/frontend/CEngine.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/frontend/SessionTestSupport.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/CStoreObject.h"
#include "pkcs11/objects/ObjectTestSupport.h"
#include "pkcs11/tokens/CTokenVSC.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <vector>

namespace ecctest
{

using objtest::Attribute;
using objtest::Bytes;
using objtest::Flag;
using objtest::Text;
using objtest::Ulong;

struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Bytes Of(const CBuffer& buffer)
{
    return Bytes(buffer.data, buffer.data + buffer.length);
}

inline void Put(CBuffer& buffer, const Bytes& bytes)
{
    buffer.Free();
    if (!bytes.empty())
    {
        ASSERT_EQ(buffer.Assign(bytes.data(), bytes.size()), CKR_OK);
    }
}

// The DER OBJECT IDENTIFIER of a curve (CKA_EC_PARAMS).
inline Bytes CurveParams(int nid)
{
    ASN1_OBJECT* object = OBJ_nid2obj(nid);
    const int length = i2d_ASN1_OBJECT(object, nullptr);
    Bytes out(length > 0 ? length : 0);
    unsigned char* p = out.data();
    i2d_ASN1_OBJECT(object, &p);
    return out;
}

using p11test::OctetString;

// Coordinate size of a curve in bytes.
inline size_t CurveBytes(int nid)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    const size_t bytes = (EC_GROUP_get_degree(group) + 7) / 8;
    EC_GROUP_free(group);
    return bytes;
}

// An EC key of OpenSSL with its private value (coordinate size) and its
// uncompressed point 04 || X || Y.
struct EcKey
{
    Pkey pkey;
    Bytes d;
    Bytes point;
};

inline EcKey MakeEcKey(int nid)
{
    EcKey key;
    key.pkey.reset(EVP_EC_gen(OBJ_nid2sn(nid)));
    EXPECT_TRUE(key.pkey);
    if (!key.pkey)
        return key;
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
    key.d.resize(CurveBytes(nid));
    BN_bn2binpad(d, key.d.data(), static_cast<int>(key.d.size()));
    BN_clear_free(d);
    key.point.resize(2 * key.d.size() + 1);
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(key.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, key.point.data(),
                                    key.point.size(), &length);
    key.point.resize(length);
    return key;
}

// An OpenSSL public key of the curve from an uncompressed point; null when
// OpenSSL refuses the point.
inline Pkey EcPublicKey(int nid, const Bytes& point)
{
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid), 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1)
        pkey = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return Pkey(pkey);
}

// r || s (size bytes each) as a DER ECDSA-Sig-Value and back.
inline Bytes RawToDer(const Bytes& raw)
{
    return p11test::EcdsaToDer(raw);
}

inline Bytes DerToRaw(const Bytes& der, size_t size)
{
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    Bytes raw(2 * size);
    if (sig)
    {
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), static_cast<int>(size));
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + size, static_cast<int>(size));
        ECDSA_SIG_free(sig);
    }
    return raw;
}

inline Bytes Hash(const EVP_MD* md, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
    out.resize(length);
    return out;
}

// Signature check by OpenSSL: with md the data is hashed, without it the
// data is the hash.
inline bool OpenSslVerify(EVP_PKEY* pkey, const EVP_MD* md, const Bytes& data, const Bytes& der)
{
    bool ok = false;
    if (md)
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pkey) == 1 &&
             EVP_DigestVerify(ctx, der.data(), der.size(), data.data(), data.size()) == 1;
        EVP_MD_CTX_free(ctx);
    }
    else
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        ok = EVP_PKEY_verify_init(ctx) == 1 &&
             EVP_PKEY_verify(ctx, der.data(), der.size(), data.data(), data.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
    }
    return ok;
}

inline Bytes OpenSslSign(EVP_PKEY* pkey, const EVP_MD* md, const Bytes& data)
{
    Bytes der(256);
    size_t length = der.size();
    if (md)
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey), 1);
        EXPECT_EQ(EVP_DigestSign(ctx, der.data(), &length, data.data(), data.size()), 1);
        EVP_MD_CTX_free(ctx);
    }
    else
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
        EXPECT_EQ(EVP_PKEY_sign(ctx, der.data(), &length, data.data(), data.size()), 1);
        EVP_PKEY_CTX_free(ctx);
    }
    der.resize(length);
    return der;
}

// Starts a key-pair generation of the mechanism on the engine and makes
// the pair from the two templates; CKR_MECHANISM_INVALID without an engine.
inline CK_RV GeneratePair(CEngine* engine, CK_MECHANISM_TYPE type,
                          const std::vector<Attribute>& publicAttributes,
                          const std::vector<Attribute>& privateAttributes, CK_OBJECT_HANDLE* publicKey,
                          CK_OBJECT_HANDLE* privateKey)
{
    if (!engine)
        return CKR_MECHANISM_INVALID;
    CK_MECHANISM mechanism{type, nullptr, 0};
    CK_RV rv = engine->InitOperation(CEngine::kGenerate, &mechanism, 0);
    if (rv != CKR_OK)
        return rv;
    CAttributes pub, priv;
    objtest::Fill(pub, publicAttributes);
    objtest::Fill(priv, privateAttributes);
    return engine->GenerateKeyPair(pub, priv, publicKey, privateKey);
}

// A read/write session on a soft token in a file of a temporary folder,
// with the user logged in (the first login sets the PIN).
class EngineSession : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(CryptoKi::Global().Initialize(nullptr), CKR_OK);
        ASSERT_EQ(m_objects.Create(1, 128), CKR_OK);
        // Token files are protected under the module's identity.
        UseModuleIdentity();
        m_token = new CTokenVSC();
        ASSERT_EQ(m_token->Load(100, (m_folder.Path() + "/engine.tkn").c_str()), CKR_OK);
        CK_SLOT_INFO info{};
        info.flags = CKF_TOKEN_PRESENT;
        ASSERT_EQ(m_slot.Initialize(100, m_token, info), CKR_OK);
        m_session = OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION);
        ASSERT_NE(m_session, nullptr);
        CBuffer pin;
        ASSERT_EQ(pin.Assign("123456", 6), CKR_OK);
        ASSERT_EQ(m_session->Login(CKU_USER, pin), CKR_OK);
    }
    void TearDown() override
    {
        m_sessions.clear();
        CryptoKi::Global().Finalize();
    }

    Session* OpenSession(CK_FLAGS flags)
    {
        auto session = std::make_unique<Session>();
        if (session->Open(&m_slot, flags, &m_objects, m_sessions.size() + 1) != CKR_OK)
            return nullptr;
        m_sessions.push_back(std::move(session));
        return m_sessions.back().get();
    }

    CK_OBJECT_HANDLE Create(const std::vector<Attribute>& attributes, Session* session = nullptr)
    {
        return objtest::CreateObject(*(session ? session : m_session), attributes);
    }

    // The value of an attribute by the internal read (sensitive values
    // too); empty when the object does not have it.
    Bytes Read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        CAttributes all;
        if (m_session->GetObjectAttributes(object, all, true) != CKR_OK)
            return {};
        const void* value = nullptr;
        CK_ULONG length = 0;
        if (all.GetValueRef(type, &value, &length) != CKR_OK || !value ||
            reinterpret_cast<uintptr_t>(value) == kAttributeUnavailable)
            return {};
        return Bytes(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + length);
    }
    CK_ULONG ReadUlong(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes value = Read(object, type);
        CK_ULONG result = ~CK_ULONG(0);
        if (value.size() == sizeof result)
            memcpy(&result, value.data(), sizeof result);
        return result;
    }

    // Every object the session sees.
    std::vector<CK_OBJECT_HANDLE> AllObjects(Session* session = nullptr)
    {
        Session* s = session ? session : m_session;
        CAttributes pattern;
        EXPECT_EQ(pattern.Reset(1), CKR_OK);
        EXPECT_EQ(s->FindObjectsInit(pattern), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> all;
        CK_OBJECT_HANDLE handles[64];
        CK_ULONG count = 0;
        do
        {
            EXPECT_EQ(s->FindObjects(handles, &count, 64), CKR_OK);
            all.insert(all.end(), handles, handles + count);
        } while (count > 0);
        EXPECT_EQ(s->AddSearch(nullptr), CKR_OK);
        return all;
    }

    PrivateConfiguration m_config;
    CStoreObject m_objects{2};
    ScopedTempFolder m_folder;
    CTokenVSC* m_token = nullptr; // owned by the slot
    Slot m_slot;
    std::vector<std::unique_ptr<Session>> m_sessions;
    Session* m_session = nullptr;
};

} // namespace ecctest
