// The fixture of the virtual-card token's in-process tests: readers and
// cards of the fake PC/SC library, virtual cards of the test minidriver
// registered in a private registry, and a token whose minidriver function
// table the tests may wrap.
#pragma once

#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/readers/FakePcscLibrary.h"
#include "pkcs11/readers/PcscService.h"
#include "pkcs11/tokens/CTokenCNG.h"
#include "pkcs11/tokens/TokenObjectValue.h"
#include "platform/Registry.h"
#include "platform/minidriver/VirtualCard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using vsc::Bytes;

// The token with its minidriver's card data open to the tests.
class ProbeToken : public CTokenCNG
{
public:
    using CTokenCNG::CTokenCNG;
    CARD_DATA& Card() { return m_card; }
    // The card-data cache (and its service) the token talks to.
    void UseCache(std::unique_ptr<CCache> cache) { m_cache = std::move(cache); }
};

constexpr char kFriendly[] = "Alice VSC";

std::string Padded(const CK_UTF8CHAR* field, size_t size)
{
    std::string text(reinterpret_cast<const char*>(field), size);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

Bytes Value(CToken& token, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type)
{
    return TokenObjectValue(token, handle, type);
}

class VirtualCardToken : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PcscResetForTests();
        ASSERT_TRUE(m_fake.Loaded()) << m_fake.Path();
        UseModuleIdentity(m_config);
        m_config.Local("[SmartCardReader PCSC]\nLibrary=" + m_fake.Path() + "\n");
    }
    void TearDown() override
    {
        m_token.reset();
        PcscResetForTests();
    }

    // A virtual card of the test minidriver in a fake reader; number picks
    // the ATR and card name, registered false leaves the card name out of
    // the database.
    void AddCard(const std::string& reader, const std::string& friendly, uint16_t number,
                 const vsc::CardSpec& spec = {}, bool registered = true)
    {
        const std::string folder = m_config.Path("card" + std::to_string(number));
        ASSERT_TRUE(vsc::MakeVirtualCard(folder, spec, &m_certificates));
        vsc::Registration entry;
        entry.cardName = "Test Virtual Card " + std::to_string(number);
        entry.atr = vsc::VirtualCardAtr(number);
        entry.minidriver = TEST_MINIDRIVER;
        entry.folder = folder;
        entry.readerName = reader;
        entry.instanceId = "ROOT\\SMARTCARDREADER\\" + std::to_string(1000 + number);
        entry.friendlyName = friendly;
        ASSERT_TRUE(vsc::RegisterVirtualCard(entry));
        if (!registered)
            RegDeleteTreeA(HKEY_LOCAL_MACHINE, (std::string(kSmartCardsKey) + "\\" + entry.cardName).c_str());
        m_fake.addReader(reader.c_str());
        m_fake.insertCard(reader.c_str(), entry.atr.data(), entry.atr.size());
        m_folders.push_back(folder);
    }

    CK_RV Open(const std::string& name = kFriendly, CK_ULONG flags = 0x80,
               std::unique_ptr<CCache> cache = nullptr)
    {
        m_token = std::make_unique<ProbeToken>(m_config.Path("local.cfg").c_str());
        if (cache)
            m_token->UseCache(std::move(cache));
        return m_token->Open(97, ("Test, " + name + ", Virtual Smart Card").c_str(), flags);
    }

    std::vector<CK_OBJECT_HANDLE> Find(CK_OBJECT_CLASS objectClass)
    {
        CAttributes pattern;
        pattern.Reset(4);
        pattern.SetValue(CKA_CLASS, &objectClass, sizeof objectClass);
        CK_OBJECT_HANDLE handles[32];
        CK_ULONG count = 32;
        EXPECT_EQ(m_token->FindObjects(pattern, handles, &count), CKR_OK);
        return std::vector<CK_OBJECT_HANDLE>(handles, handles + count);
    }

    // The value of the data object with this label.
    Bytes DataValue(const std::string& label)
    {
        for (CK_OBJECT_HANDLE handle : Find(CKO_DATA))
        {
            const Bytes text = Value(*m_token, handle, CKA_LABEL);
            if (std::string(text.begin(), text.end()) == label)
                return Value(*m_token, handle, CKA_VALUE);
        }
        return {};
    }

    FakePcscLibrary m_fake;
    PrivateConfiguration m_config;
    std::unique_ptr<ProbeToken> m_token;
    std::vector<Bytes> m_certificates;
    std::vector<std::string> m_folders;
};

vsc::ContainerSpec Container(const std::string& name, uint32_t keySpec, const std::string& serial,
                             bool compress = false, uint8_t flags = 1)
{
    vsc::ContainerSpec container;
    container.name = name;
    container.keySpec = keySpec;
    container.certificateSerial = serial;
    container.compress = compress;
    container.flags = flags;
    return container;
}

} // namespace
