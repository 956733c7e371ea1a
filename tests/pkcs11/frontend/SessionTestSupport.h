// Shared pieces of the engine tests that work on a session of their own: an
// object made through a session from a list of attributes, a key pair's
// handles, and a fixture with one read/write session on a slot whose token
// the test chooses.
#pragma once

#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/CStoreObject.h"
#include "pkcs11/objects/ObjectTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace objtest
{

// The handle of an object that the session makes from the attributes.
inline CK_OBJECT_HANDLE CreateObject(Session& session, const std::vector<Attribute>& attributes)
{
    CAttributes pattern;
    Fill(pattern, attributes);
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(session.CreateObject(pattern, &handle), CKR_OK);
    return handle;
}

struct KeyPair
{
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
};

// A read/write session (handle 1) on slot 100, whose token is a new Token
// opened as slot 100's; the slot owns the token.
template <typename Token> class TokenSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_objects.Create(1, 128), CKR_OK);
        ASSERT_EQ(CryptoKi::Global().Initialize(nullptr), CKR_OK);
        m_token = new Token();
        ASSERT_EQ(m_token->Load(100, TokenFile()), CKR_OK);
        CK_SLOT_INFO info{};
        info.flags = CKF_TOKEN_PRESENT;
        ASSERT_EQ(m_slot->Initialize(100, m_token, info), CKR_OK);
        ASSERT_EQ(m_session->Open(m_slot.get(), CKF_SERIAL_SESSION | CKF_RW_SESSION, &m_objects, 1), CKR_OK);
    }
    // The token's file; null: the session token.
    virtual const char* TokenFile() { return nullptr; }
    void TearDown() override
    {
        m_session.reset();
        m_slot.reset();
        CryptoKi::Global().Finalize();
    }

    CK_OBJECT_HANDLE Create(const std::vector<Attribute>& attributes)
    {
        return CreateObject(*m_session, attributes);
    }

    PrivateConfiguration m_config;
    CStoreObject m_objects{2};
    Token* m_token = nullptr; // owned by the slot
    std::unique_ptr<Slot> m_slot = std::make_unique<Slot>();
    std::unique_ptr<Session> m_session = std::make_unique<Session>();
};

} // namespace objtest
