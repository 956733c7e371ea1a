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

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace handler_test
{

// One object of a scripted card: what the enumerator of its kind gives and
// what a read of its path returns.
struct ScriptedObject
{
    // 0 data, 1 certificate, 2 public, 3 private, 4 secret key.
    uint64_t kind = 0;
    uint64_t typeCode = 0;
    std::vector<uint8_t> path;
    uint8_t reference = 0;
    std::string id;
    std::string label;
    uint64_t flags = 0;
    // The file behind the path; a read fails when not readable.
    std::vector<uint8_t> value;
    bool readable = true;
    // A card key's public part (ReadKey), when the object has one.
    std::shared_ptr<CardKeyRecord> cardKey;
};

// The card operations a scripted profile runs with a key: sign, decrypt,
// derive (the test's own software key acts as the card's).
typedef CK_RV (*ScriptedKeyOperation)(int operation, const CardPath* key, const CardSpan* input,
                                      CardSpan* output);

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

    // The card's objects, and what the profile was asked about them.
    std::vector<ScriptedObject> objects;
    int enumerations[5] = {};
    int reads = 0;
    // Calls of the change operations, in order ("SetLabel", "DestroyPrivateKey" ...).
    std::vector<std::string> changes;
    // Where created or generated objects go; the creation adds them to objects.
    std::vector<uint8_t> newPath = {0x3F, 0x00, 0x40, 0x01};
    ScriptedKeyOperation keyOperation = nullptr;
    // The mechanism parameter of the last decryption.
    std::vector<uint8_t> decryptParameter;
    // Answers of CheckCardChanged.
    bool cardChanged = false;
    // The key record of the last key creation.
    std::shared_ptr<CardKeyRecord> createdKey;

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
    CK_RV FormatPin(uint32_t, PinRecord*) override { return CKR_OK; }
    bool CheckCardChanged(bool) override { return m_script->cardChanged; }

    // ---- Card objects ----
    CK_RV LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label, ProfileBytes* application,
                          ProfileBytes*, uint64_t* flags, uint64_t* counter, PinRecord*) override
    {
        const ScriptedObject* o = Next(0, counter, path, flags);
        if (!o)
            return CKR_DEVICE_ERROR;
        *cardId = o->typeCode;
        *label = Of(o->label);
        *application = Of(o->label);
        return CKR_OK;
    }
    CK_RV LoadCertificates(uint64_t* type, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                           uint64_t* flags, uint64_t* counter) override
    {
        return Enumerate(1, type, path, id, label, flags, counter);
    }
    CK_RV LoadPublicKeys(uint64_t* type, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                         uint64_t* flags, uint64_t* counter) override
    {
        return Enumerate(2, type, path, id, label, flags, counter);
    }
    CK_RV LoadPrivateKeys(uint64_t* type, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                          uint64_t* flags, uint64_t* counter, PinRecord*) override
    {
        return Enumerate(3, type, path, id, label, flags, counter);
    }
    CK_RV LoadSecretKeys(uint64_t* type, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                         uint64_t* flags, uint64_t* counter) override
    {
        return Enumerate(4, type, path, id, label, flags, counter);
    }
    CK_RV ReadObjectData(CardPath* path, CardSpan* output, PinRecord*, uint8_t) override
    {
        ++m_script->reads;
        const ScriptedObject* o = At(*path);
        if (!o || !o->readable || o->value.size() > output->length)
            return CKR_DEVICE_ERROR;
        if (!o->value.empty())
            std::memcpy(output->data, o->value.data(), o->value.size());
        output->length = o->value.size();
        return CKR_OK;
    }
    CK_RV ReadKey(CardPath* path, CardKeyRecord* key, PinRecord*) override
    {
        const ScriptedObject* o = At(*path);
        if (!o || !o->cardKey)
            return CKR_DEVICE_ERROR;
        *key = *o->cardKey;
        return CKR_OK;
    }
    CK_RV Sign(CK_MECHANISM_TYPE, CardPath* key, PinRecord*, const CardSpan* input, CardSpan* output) override
    {
        return m_script->keyOperation ? m_script->keyOperation(0, key, input, output) : CKR_FUNCTION_FAILED;
    }
    CK_RV Decrypt(CK_MECHANISM_TYPE, const CardSpan* parameter, CardPath* key, PinRecord*,
                  const CardSpan* input, CardSpan* output) override
    {
        m_script->decryptParameter.clear();
        if (parameter != nullptr && parameter->data != nullptr)
            m_script->decryptParameter.assign(parameter->data, parameter->data + parameter->length);
        return m_script->keyOperation ? m_script->keyOperation(1, key, input, output) : CKR_FUNCTION_FAILED;
    }
    CK_RV DeriveKey(CK_MECHANISM_TYPE, CardPath* key, PinRecord*, const CardSpan* input,
                    CardSpan* output) override
    {
        return m_script->keyOperation ? m_script->keyOperation(3, key, input, output) : CKR_FUNCTION_FAILED;
    }
    CK_RV SetLabel(CK_OBJECT_CLASS, CardPath*, const ProfileBytes*, PinRecord*) override
    {
        return Change("SetLabel");
    }
    CK_RV SetValue(CK_OBJECT_CLASS, CardPath*, const ProfileBytes*, PinRecord*) override
    {
        return Change("SetValue");
    }
    CK_RV SetId(CK_OBJECT_CLASS, CardPath*, const ProfileBytes*, PinRecord*) override
    {
        return Change("SetId");
    }
    CK_RV DestroyPrivateKey(CardPath*, PinRecord*) override { return Change("DestroyPrivateKey"); }
    CK_RV DestroyPublicKey(CardPath*, PinRecord*) override { return Change("DestroyPublicKey"); }
    // New keys go to newPath.
    CK_RV CreatePublicKey(uint64_t, const ProfileBytes*, const ProfileBytes*, CardKeyRecord* key, uint64_t*,
                          PinRecord*, CardPath* path) override
    {
        return Created("CreatePublicKey", key, path);
    }
    CK_RV CreatePrivateKey(uint64_t, const ProfileBytes*, const ProfileBytes*, CardKeyRecord* key, uint64_t*,
                           PinRecord*, CardPath* path) override
    {
        return Created("CreatePrivateKey", key, path);
    }
    // The new pair's private key goes to newPath, its public key (a key
    // file the script may leave unreadable) next to it.
    CK_RV GenerateKeyPair(uint64_t, const ProfileBytes*, const ProfileBytes*, const ProfileBytes*, uint64_t,
                          uint64_t, PinRecord*, CardKeyRecord*, CardPath* publicPath,
                          CardPath* privatePath) override
    {
        Change("GenerateKeyPair");
        privatePath->SetPath(m_script->newPath.data(), m_script->newPath.size());
        std::vector<uint8_t> publicBytes = m_script->newPath;
        publicBytes.back() ^= 0x80;
        publicPath->SetPath(publicBytes.data(), publicBytes.size());
        return CKR_OK;
    }

private:
    static ProfileBytes Of(const std::string& text)
    {
        ProfileBytes bytes;
        bytes.length = text.size();
        bytes.data = reinterpret_cast<const uint8_t*>(text.data());
        return bytes;
    }
    CK_RV Created(const char* name, const CardKeyRecord* key, CardPath* path)
    {
        m_script->createdKey = std::make_shared<CardKeyRecord>(*key);
        path->SetPath(m_script->newPath.data(), m_script->newPath.size());
        return Change(name);
    }
    CK_RV Change(const char* name)
    {
        m_script->changes.push_back(name);
        return CKR_OK;
    }
    const ScriptedObject* At(const CardPath& path) const
    {
        for (const ScriptedObject& o : m_script->objects)
            if (o.path.size() == path.length && o.reference == path.reference &&
                (path.length == 0 || std::memcmp(o.path.data(), path.path, path.length) == 0))
                return &o;
        return nullptr;
    }
    const ScriptedObject* Next(uint64_t kind, uint64_t* counter, CardPath* path, uint64_t* flags)
    {
        if (*counter == 0)
            ++m_script->enumerations[kind];
        uint64_t seen = 0;
        for (const ScriptedObject& o : m_script->objects)
        {
            if (o.kind != kind)
                continue;
            if (seen++ == *counter)
            {
                ++*counter;
                path->SetPath(o.path.data(), o.path.size());
                path->reference = o.reference;
                *flags = o.flags;
                return &o;
            }
        }
        return nullptr;
    }
    CK_RV Enumerate(uint64_t kind, uint64_t* type, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                    uint64_t* flags, uint64_t* counter)
    {
        const ScriptedObject* o = Next(kind, counter, path, flags);
        if (!o)
            return CKR_DEVICE_ERROR;
        *type = o->typeCode;
        *id = Of(o->id);
        *label = Of(o->label);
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
