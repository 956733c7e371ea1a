// The tokens the PIN dialogs are tested over, each behind the built module
// (build/bin/uvnp11.so) that the process-wide client loads, in a private
// configuration:
//   - Soft: a soft token of ours in slot 100 (its first login sets the PIN;
//     [SoftToken] PinFailure blocks it for a minute after three wrong
//     PINs);
//   - Card: the simulated CardOS card with the PKCS#15 image in the first
//     vpcd reader of the group's private pcscd (slot 1, PIN 123456, unlock
//     PIN 12345678);
//   - PinPad: the same card in a reader of the fake PC/SC library that
//     offers PIN verification and change on its pad; what the person types
//     on the pad is scripted as the reader's control answers.
// The dialogs run on the headless backend; TraceCapture holds the message
// boxes' texts.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/PcscModuleGroup.h"
#include "client/CWrapperPkcs11.h"
#include "foundation/language/Language.h"
#include "pkcs11/readers/FakePcscLibrary.h"
#include "platform/UiDialogScript.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <reader.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace pintest
{

using Bytes = std::vector<uint8_t>;

inline const char kSoftPin[] = "135790";
inline const char kCardPin[] = "123456";
inline const char kCardPuk[] = "12345678";
// The information-link box, in which warnings and notices show.
constexpr uint32_t kMessageBox = 268;

enum class Kind
{
    Soft,
    Card,
    PinPad,
};

inline const char* KindName(Kind kind)
{
    return kind == Kind::Soft ? "Soft" : kind == Kind::Card ? "Card" : "PinPad";
}

// The fake reader's control codes: one per PIN-pad feature tag (1 verify
// start, 2 verify finish, 3 modify start, 4 modify finish, 5 key pressed, 6
// verify direct, 7 modify direct).
inline uint32_t PadCode(uint8_t tag)
{
    return 0x42330000u + tag;
}

inline Bytes PadFeatures(std::initializer_list<uint8_t> tags)
{
    Bytes all;
    for (uint8_t tag : tags)
    {
        const uint32_t code = PadCode(tag);
        all.insert(all.end(),
                   {tag, 4, uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)});
    }
    return all;
}

// SCardTransmit of the fake library carried out by the simulated card.
inline LONG CardBehindFake(void* user, const char*, const uint8_t* command, size_t length, uint8_t* response,
                           size_t* responseLength)
{
    const cardsim::Bytes answer =
        static_cast<cardsim::Card*>(user)->Transmit(cardsim::Bytes(command, command + length));
    if (answer.empty())
        return static_cast<LONG>(SCARD_E_NOT_TRANSACTED);
    if (*responseLength < answer.size())
        return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
    std::memcpy(response, answer.data(), answer.size());
    *responseLength = answer.size();
    return SCARD_S_SUCCESS;
}

// The text of a language string as the dialogs show it.
inline std::string Text(uint32_t id)
{
    char text[1024] = "";
    LanguageGetString(id, text, sizeof text);
    return text;
}

class PinTokens : public cardsim::test::PcscModuleGroup
{
protected:
    void SetUp() override
    {
        UiScriptUseHeadless(true);
        UiScriptReset();
        UiScriptSetStallTime(20000);
    }

    // Sets the token of the kind up and initialises the client; the caller
    // goes on unless the test was skipped or failed.  PIN-pad features: the
    // tags the fake reader offers (verify direct without polling by default).
    void Start(Kind kind, const std::string& globalText = "", std::initializer_list<uint8_t> padTags = {6, 7})
    {
        m_kind = kind;
        const std::string module = "[Pkcs11]\nLibrary=" + ModulePath() + "\n";
        if (kind == Kind::Card)
        {
            StartModuleTest(module + globalText);
            if (IsSkipped() || HasFatalFailure())
                return;
            MakeCard();
            InsertCard(*m_card);
            if (HasFatalFailure())
                return;
            m_slot = 1;
        }
        else if (kind == Kind::Soft)
        {
            m_config = std::make_unique<PrivateConfiguration>();
            WriteGlobal(module + "WaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n" +
                        "[SoftToken]\nPinFailure=" + m_softPinFailure + "\n" + globalText);
            m_config->SoftToken("pin.tkn");
            m_slot = 100;
        }
        else
        {
            m_fake = std::make_unique<FakePcscLibrary>();
            ASSERT_TRUE(m_fake->Loaded()) << m_fake->Path();
            m_config = std::make_unique<PrivateConfiguration>();
            WriteGlobal(module +
                        "WaitForSmartCardService=0\n[SmartCardReader]\nDetect=60\nPoll=0\nCheckPinPad=1\n" +
                        "[SmartCardReader PCSC]\nLibrary=" + m_fake->Path() + "\n" + globalText);
            const Bytes features = PadFeatures(padTags);
            m_fake->setControl(CM_IOCTL_GET_FEATURE_REQUEST, features.data(), features.size());
            m_fake->addReader("Fake Pad Reader 0");
            MakeCard();
            m_card->PowerOn();
            const cardsim::Bytes atr = m_card->Atr();
            m_fake->setTransmit(&CardBehindFake, m_card.get());
            m_fake->insertCard("Fake Pad Reader 0", atr.data(), atr.size());
            m_slot = 1;
        }
        ASSERT_EQ(WrapperPkcs11().C_Initialize(nullptr), CKR_OK);
        m_started = true;
        if (kind == Kind::Soft)
            SetSoftPin();
    }

    void TearDown() override
    {
        if (m_started)
        {
            WrapperPkcs11().C_Finalize(nullptr);
            WrapperPkcs11().Release();
        }
        if (m_fake)
            m_fake->setTransmit(nullptr, nullptr);
        m_fake.reset();
        UiScriptReset();
        if (m_kind == Kind::Card)
            PcscModuleGroup::TearDown();
        m_config.reset();
    }

    // ---- The person ----------------------------------------------------------------

    // Types the text into the field and presses OK; confirms the warning
    // box that follows when warned.
    static void Enter(uint32_t dialog, uint32_t field, const std::string& text, bool warned)
    {
        UiScriptType(dialog, field, text);
        UiScriptPress(dialog, IDOK);
        if (warned)
            UiScriptPress(kMessageBox, IDOK);
    }

    // The texts of the message boxes shown so far, in order.
    std::vector<std::string> Boxes() const
    {
        std::vector<std::string> texts;
        std::istringstream lines(m_trace.All());
        std::string line;
        const std::string mark = "MessageBox - '";
        bool caption = true;
        while (std::getline(lines, line))
        {
            const size_t at = line.find(mark);
            if (at == std::string::npos)
                continue;
            // Caption and text come as two lines.
            if (!caption)
                texts.push_back(line.substr(at + mark.size(), line.rfind('\'') - at - mark.size()));
            caption = !caption;
        }
        return texts;
    }

    // Dialogs of the template shown so far.
    static size_t Shown(uint32_t templateId)
    {
        size_t count = 0;
        for (const UiShownDialog& dialog : UiScriptShownDialogs())
            count += dialog.templateId == templateId;
        return count;
    }

    // ---- The token ---------------------------------------------------------------

    // C_Login in a session of the test that stays open (the token stays
    // logged in for the application); the result.
    CK_RV LoginAside(const char* pin)
    {
        if (!m_aside)
        {
            EXPECT_EQ(WrapperPkcs11().C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                                    nullptr, &m_aside),
                      CKR_OK);
        }
        std::string text = pin;
        return WrapperPkcs11().C_Login(m_aside, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(text.data()),
                                       text.size());
    }
    // Whether a PIN opens the token now: logged in and out in a session of
    // its own.
    CK_RV TryPin(const char* pin)
    {
        CK_SESSION_HANDLE session = 0;
        CK_RV rv = WrapperPkcs11().C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                                 nullptr, &session);
        if (rv != CKR_OK)
            return rv;
        std::string text = pin;
        rv = WrapperPkcs11().C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(text.data()),
                                     text.size());
        if (rv == CKR_USER_ALREADY_LOGGED_IN)
        {
            // Our soft token stays logged in after C_SetPIN, even once the
            // session that changed the PIN is closed: the PIN is tried anew.
            WrapperPkcs11().C_Logout(session);
            rv = WrapperPkcs11().C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(text.data()),
                                         text.size());
        }
        if (rv == CKR_OK)
            WrapperPkcs11().C_Logout(session);
        WrapperPkcs11().C_CloseSession(session);
        return rv;
    }
    // The token information's label without its trailing blanks.
    std::string Label() const
    {
        CK_TOKEN_INFO info{};
        if (WrapperPkcs11().C_GetTokenInfo(m_slot, &info) != CKR_OK)
            return std::string();
        std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
        label.erase(label.find_last_not_of(' ') + 1);
        return label;
    }
    CK_FLAGS TokenFlags() const
    {
        CK_TOKEN_INFO info{};
        return WrapperPkcs11().C_GetTokenInfo(m_slot, &info) == CKR_OK ? info.flags : 0;
    }

    Kind m_kind = Kind::Soft;
    // The soft token's [SoftToken] PinFailure, set before Start.
    std::string m_softPinFailure = "0x0103";
    CK_SLOT_ID m_slot = 0;
    std::unique_ptr<cardsim::Card> m_card;
    std::unique_ptr<FakePcscLibrary> m_fake;
    CK_SESSION_HANDLE m_aside = 0;
    TraceCapture m_trace;
    bool m_started = false;

private:
    void WriteGlobal(const std::string& text)
    {
        std::ofstream(m_config->Path("global.cfg"), std::ios::binary | std::ios::trunc) << text;
    }
    void MakeCard()
    {
        m_card = std::make_unique<cardsim::Card>(cardsim::CardOsCard(5));
        std::string error;
        ASSERT_TRUE(cardsim::LoadCardImage(*m_card, cardsim::TestDataPath("cardos-pkcs15/image.txt"), &error))
            << error;
        // The image holds no links between PIN objects: the user PIN is
        // reset with the unlock PIN 82, the PIN the card's PKCS#15
        // directory marks as its unblocking PIN.
        m_card->FindPin(0x81)->unblockReference = 0x82;
    }
    // The soft token's first login sets its PIN.
    void SetSoftPin() { ASSERT_EQ(TryPin(kSoftPin), CKR_OK); }
};

} // namespace pintest
