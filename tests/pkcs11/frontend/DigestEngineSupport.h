// Shared pieces of the digest-engine and session-engine tests: a read/write
// session on an in-memory session token (whose logout after signing the
// test switches on), keys made through the session, and byte buffers in
// and out of CBuffers.
#pragma once

#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/frontend/SessionTestSupport.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/objects/CStoreObject.h"
#include "pkcs11/objects/ObjectTestSupport.h"
#include "pkcs11/tokens/CTokenVSC.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace digesttest
{

using objtest::Attribute;
using objtest::Bytes;
using objtest::Flag;
using objtest::Text;
using objtest::Ulong;

// The session token, with the logout after every signature of soft tokens
// configured so, and a count of the logouts.
class SignLogoutToken : public CTokenVSC
{
public:
    bool IsLogoutAfterSign() override { return logoutAfterSign; }
    CK_RV Logout() override
    {
        ++logouts;
        return CTokenVSC::Logout();
    }

    bool logoutAfterSign = false;
    int logouts = 0;
};

inline CBuffer Input(const Bytes& bytes)
{
    CBuffer buffer;
    buffer.Assign(bytes.data(), bytes.size());
    return buffer;
}

inline CBuffer Input(const std::string& text)
{
    return Input(Bytes(text.begin(), text.end()));
}

// An output buffer offering room bytes, as the exports pass one.
inline CBuffer Output(uint64_t room)
{
    CBuffer buffer;
    buffer.Reserve(room);
    return buffer;
}

inline Bytes Content(const CBuffer& buffer)
{
    return buffer.length ? Bytes(buffer.data, buffer.data + buffer.length) : Bytes();
}

// A generic secret key with the value; the usage flags not given default
// to true.
inline std::vector<Attribute> SecretKey(const Bytes& value, std::vector<Attribute> extra = {})
{
    std::vector<Attribute> key = {
        {CKA_CLASS, Ulong(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, Ulong(CKK_GENERIC_SECRET)}, {CKA_VALUE, value}};
    key.insert(key.end(), extra.begin(), extra.end());
    return key;
}

class SessionTokenFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_objects.Create(1, 128), CKR_OK);
        m_config.Global(Settings());
        ASSERT_EQ(CryptoKi::Global().Initialize(nullptr), CKR_OK);
        m_token = new SignLogoutToken();
        auto slot = std::make_unique<Slot>();
        CK_SLOT_INFO info{};
        info.flags = CKF_TOKEN_PRESENT;
        ASSERT_EQ(slot->Initialize(100, m_token, info), CKR_OK); // the slot owns the token
        m_slot = std::move(slot);
        ASSERT_EQ(m_token->Load(100, nullptr), CKR_OK);
        m_session = OpenSession();
        ASSERT_NE(m_session, nullptr);
    }
    void TearDown() override
    {
        m_sessions.clear();
        m_slot.reset();
        CryptoKi::Global().Finalize();
    }
    // The global configuration text of the test.
    virtual std::string Settings() { return ""; }

    Session* OpenSession()
    {
        auto session = std::make_unique<Session>();
        if (session->Open(m_slot.get(), CKF_SERIAL_SESSION | CKF_RW_SESSION, &m_objects, ++m_nextHandle) !=
            CKR_OK)
            return nullptr;
        m_sessions.push_back(std::move(session));
        return m_sessions.back().get();
    }
    CK_OBJECT_HANDLE Create(const std::vector<Attribute>& attributes, Session* session = nullptr)
    {
        return objtest::CreateObject(*(session ? session : m_session), attributes);
    }

    PrivateConfiguration m_config;
    CStoreObject m_objects{2};
    SignLogoutToken* m_token = nullptr; // owned by the slot
    std::unique_ptr<Slot> m_slot;
    std::vector<std::unique_ptr<Session>> m_sessions;
    Session* m_session = nullptr;
    CK_SESSION_HANDLE m_nextHandle = 0;
};

} // namespace digesttest
