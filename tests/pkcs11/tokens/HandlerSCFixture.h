// The peers of the smart-card handler tests: a profile whose PINs and
// failures a script sets, a profile maker that builds the planned profiles
// per application index, and a handler over a simulated card in an
// in-process reader (the card driver comes from the real card factory).
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"
#include "cardsim/SimReader.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/profiles/CProfile.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/tokens/HandlerSC.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace handler_test
{

// What one scripted profile does; the test keeps it and reads back what
// the profile was asked.
struct ProfileScript
{
    uint64_t pinCount = 1;
    uint32_t profileId = PROFILE_ID_PKCS15;
    CK_RV selectResult = CKR_OK;
    CK_RV initializeResult = CKR_OK;
    std::string cacheId = "CARD-1";
    // VerifyPin accepts this PIN (any when empty) and answers failure
    // otherwise.
    std::string pin;
    CK_RV failure = CKR_PIN_INCORRECT;
    PinInfo pinInfo = []
    {
        PinInfo info;
        info.minimumLength = 4;
        info.maximumLength = 8;
        return info;
    }();
    // GetPinInfo throws after leaving this command and answer as the
    // reader's last exchange.
    bool throwOnPinInfo = false;
    std::vector<uint8_t> lastCommand;
    std::vector<uint8_t> lastResponse;

    // Read back.
    std::vector<std::string> verified;
    int pinStatusReads = 0;
    int resets = 0;
    std::string unblockPuk;
    std::string unblockNew;
};

class ScriptedProfile : public CProfile
{
public:
    ScriptedProfile(CCard* card, CCache* cache, ProfileScript* script)
        : CProfile(card, cache), m_script(script)
    {
        profileId = script->profileId;
    }
    CK_RV Initialize() override
    {
        CProfile::Initialize();
        cacheId.Assign(m_script->cacheId.data(), m_script->cacheId.size());
        return m_script->initializeResult;
    }
    CK_RV SelectApplication(CardPath*) override { return m_script->selectResult; }
    uint64_t GetPinCount() override { return m_script->pinCount; }
    CK_RV GetPinInfo(uint8_t, PinInfo* info) override
    {
        if (m_script->throwOnPinInfo)
        {
            CReader* reader = card->reader;
            reader->sendBuffer.Assign(m_script->lastCommand.data(), m_script->lastCommand.size());
            reader->receiveBuffer.Assign(m_script->lastResponse.data(), m_script->lastResponse.size());
            throw std::runtime_error("scripted failure");
        }
        *info = m_script->pinInfo;
        return CKR_OK;
    }
    uint64_t GetPinStatus(uint8_t) override
    {
        ++m_script->pinStatusReads;
        return 3;
    }
    CK_RV VerifyPin(PinRecord* pin, bool) override
    {
        const std::string given(reinterpret_cast<const char*>(pin->value), pin->length);
        m_script->verified.push_back(given);
        return m_script->pin.empty() || given == m_script->pin ? CKR_OK : m_script->failure;
    }
    CK_RV ChangePin(PinRecord*, PinRecord*) override { return CKR_OK; }
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override
    {
        m_script->unblockPuk.assign(reinterpret_cast<const char*>(unblock->value), unblock->length);
        m_script->unblockNew.assign(reinterpret_cast<const char*>(newPin->value), newPin->length);
        return CKR_OK;
    }
    CK_RV ResetToken(PinRecord*) override
    {
        ++m_script->resets;
        return CKR_OK;
    }

private:
    ProfileScript* m_script;
};

// The profiles of the application indexes 0, 1, 2 (null: none from there).
inline std::vector<ProfileScript*>& Plan()
{
    static std::vector<ProfileScript*> plan;
    return plan;
}

inline CProfile* PlannedProfile(CCard* card, CCache* cache, uint64_t index, ProfileDetection&)
{
    if (index >= Plan().size() || Plan()[index] == nullptr)
        return nullptr;
    return new ScriptedProfile(card, cache, Plan()[index]);
}

inline std::string Text(const uint8_t* bytes, size_t length)
{
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

inline const uint8_t* Bytes(const std::string& text)
{
    return reinterpret_cast<const uint8_t*>(text.data());
}

// A handler of position 0 over a generic ISO card in an in-process reader.
class HandlerFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Plan().clear();
        HandlerResetSettings();
        m_card = std::make_unique<cardsim::Card>(cardsim::GenericIsoCard(1));
        m_reader = new cardsim::SimReader(m_card.get());
        // Made here: its card-data cache reads the settings of the test.
        m_handler = std::make_unique<HandlerSC>();
        ASSERT_EQ(m_handler->Attach(m_reader, nullptr), CKR_OK);
    }
    void TearDown() override
    {
        m_handler.reset();
        Plan().clear();
        HandlerResetSettings();
    }
    // Scripted profiles for the indexes, in that order.
    void UseProfiles(std::vector<ProfileScript*> scripts)
    {
        Plan() = std::move(scripts);
        m_handler->SetProfileMaker(&PlannedProfile);
    }
    CK_RV Login(CK_SLOT_ID slot, CK_USER_TYPE type, const std::string& pin)
    {
        return m_handler->Login(slot, type, Bytes(pin), pin.size());
    }
    std::string CachedPin(CK_SLOT_ID slot, CK_USER_TYPE type = CKU_USER)
    {
        CBuffer out;
        if (m_handler->GetCachedPin(slot, type, &out) != CKR_OK)
            return "<none>";
        return Text(out.data, out.length);
    }

    PrivateConfiguration m_config;
    std::unique_ptr<cardsim::Card> m_card;
    cardsim::SimReader* m_reader = nullptr;
    std::unique_ptr<HandlerSC> m_handler;
};

} // namespace handler_test
