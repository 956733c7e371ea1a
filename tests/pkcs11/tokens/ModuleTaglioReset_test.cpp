// The vendor C_ResetToken through the built module on the simulated Taglio
// card behind a private pcscd and vpcd: pkcs11-tool makes a key pair on
// the card and writes a data object, the reset with the user PIN removes
// keys, certificates and data files and zeroes "cardcf", and pkcs11-tool
// then lists no key; a reset during which the card refuses one key
// deletion reports it and still removes the rest.
#include "cardsim/Card.h"
#include "cardsim/support/PcscModuleGroup.h"
#include "cardsim/taglio/TaglioCard.h"
#include "pkcs11/frontend/ModuleFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace
{

using cardsim::test::PcscModuleGroup;

class ModuleTaglioReset : public PcscModuleGroup
{
protected:
    void SetUp() override
    {
        StartModuleTest();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_card = cardsim::MakeTaglioCard(&m_state);
        InsertCard(*m_card);
    }
    // C_ResetToken of the first slot after the user's login.
    CK_RV Reset()
    {
        LoadedModule loaded;
        EXPECT_TRUE(loaded.IsLoaded());
        CK_FUNCTION_LIST* functions = loaded.Functions();
        if (functions == nullptr || functions->C_Initialize(nullptr) != CKR_OK)
            return CKR_GENERAL_ERROR;
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        CK_RV rv = functions->C_GetSlotList(CK_TRUE, slots, &count);
        auto reset = loaded.Symbol<CK_C_ResetToken>("C_ResetToken");
        CK_SESSION_HANDLE session = 0;
        char pin[] = "1234";
        if (rv == CKR_OK && count != 0 && reset != nullptr)
            rv = functions->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                          &session);
        if (rv == CKR_OK)
            rv = functions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin),
                                    std::strlen(pin));
        if (rv == CKR_OK)
            rv = reset(slots[0], reinterpret_cast<CK_UTF8CHAR_PTR>(pin), std::strlen(pin));
        functions->C_Finalize(nullptr);
        return rv;
    }
    std::unique_ptr<cardsim::Card> m_card;
    std::shared_ptr<cardsim::taglio::State> m_state;
};

TEST_F(ModuleTaglioReset, TheResetEmptiesTheTokenAndReportsAKeyTheCardKept)
{
    const std::string module = ModulePath();
    for (const char* id : {"81", "82"})
    {
        const auto [code, out] = Peer("pkcs11-tool", {"--module", module, "--login", "--pin", "1234",
                                                      "--keypairgen", "--key-type", "rsa:1024", "--id", id});
        ASSERT_EQ(code, 0) << out;
    }
    const std::string data = m_config->Path("data.txt");
    std::ofstream(data) << "kept on the card";
    const auto [written, writeOut] =
        Peer("pkcs11-tool", {"--module", module, "--login", "--pin", "1234", "--write-object", data, "--type",
                             "data", "--label", "note"});
    ASSERT_EQ(written, 0) << writeOut;
    ASSERT_EQ(m_state->keys.size(), 2u);

    // The card keeps the key of container 1: the reset says so and takes
    // everything else.
    m_state->refuseDelete = {{1, 1}, {1, 2}};
    EXPECT_NE(Reset(), CKR_OK);
    EXPECT_EQ(m_state->keys.size(), 1u);
    EXPECT_EQ(m_state->files.count(cardsim::taglio::FileName("mscp\\uvn00")), 0u);
    EXPECT_EQ(m_state->files.at(cardsim::taglio::FileName("cardcf")).content, cardsim::Bytes(6));

    m_state->refuseDelete.clear();
    EXPECT_EQ(Reset(), CKR_OK);
    EXPECT_TRUE(m_state->keys.empty());
    const auto [code, listed] = Peer("pkcs11-tool", {"--module", module, "--login", "--pin", "1234", "-O"});
    ASSERT_EQ(code, 0) << listed;
    EXPECT_EQ(listed.find("Private Key Object"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("label:          'note'"), std::string::npos) << listed;
}

} // namespace
