// The PIV profile in process: a simulated PIV card (tests/cardsim/piv/PivCards)
// behind the in-process reader, the card's driver, an in-memory card cache
// and the profile, with a private configuration for the "SmartCard PIV"
// options, the update counters of [Temp] and a settable date.
#pragma once

#include "pkcs11/cards/piv/CCardPIV.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/ProfileFakes.h"
#include "pkcs11/profiles/piv/CProfilePIV.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/piv/PivCards.h"
#include "platform/support/TestEnvironment.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace piv_test
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;

// The settings of one test: the global file holds [SmartCard PIV], the
// local one gets [Temp] UpdateCount.
class PivConfiguration
{
public:
    // Both files are written before the constructor returns, so a test declares its configuration
    // ahead of the bench whose Load is to run under it.
    explicit PivConfiguration(const std::string& options = "")
    {
        m_environment.Set("uvnconfiglocal", m_folder.Path() + "/local.cfg");
        m_environment.Set("UVN_CONFIG_GLOBAL", m_folder.Path() + "/global.cfg");
        m_environment.Set("UVN_REGISTRY", m_folder.Path() + "/registry");
        m_environment.Set("XDG_CACHE_HOME", m_folder.Path() + "/cache");
        Global(options);
        std::ofstream(m_folder.Path() + "/local.cfg") << "";
    }
    // Truncates and rewrites the whole file, so options from an earlier call are gone. The text
    // goes in unchanged below the last section header, hence options come as complete lines such
    // as "ShowObjects=0x2\n".
    void Global(const std::string& options) const
    {
        std::ofstream(m_folder.Path() + "/global.cfg", std::ios::trunc)
            << "[SmartCardReader]\nDetect=0\n[SmartCard PIV]\n"
            << options;
    }
    // Reads the file anew on each call, so entries written since the last call show up. A file
    // that cannot be opened gives an empty string.
    std::string Local() const
    {
        std::ifstream in(m_folder.Path() + "/local.cfg");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string& Folder() const { return m_folder.Path(); }

private:
    // Declared before the environment and so destroyed after it: the variables name paths inside
    // this folder.
    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
};

enum class PivKind
{
    Plain,
    YubiKey,
    Feitian
};

// One card, its driver and a profile over them.
class PivBench
{
public:
    // Only picks the simulated card that goes with the kind. A test that needs another variant of
    // a card passes its own personality to the second constructor.
    explicit PivBench(PivKind kind = PivKind::Plain)
        : PivBench(kind, kind == PivKind::YubiKey   ? cardsim::YubiKey5()
                         : kind == PivKind::Feitian ? cardsim::FeitianCard()
                                                    : cardsim::PivCard())
    {
    }
    // The members are initialised in their declared order, so MakePivCard gets the member
    // personality after the parameter has been moved into it. The parameter named card hides the
    // member, which is why the reader needs this->card.
    PivBench(PivKind kind, cardsim::PivPersonality card)
        : personality(std::move(card)), card(cardsim::MakePivCard(personality)), reader(this->card.get()),
          kind(kind)
    {
    }

    // Tests prepare and inspect the card through this reference, before Load as well as after it.
    cardsim::PivState& State() { return *personality.state; }

    // Builds the driver and the profile and loads the card as the handler
    // does (select the application, initialise).
    CK_RV Load(bool byFactory = false)
    {
        // The old profile goes before the driver because it was built over the driver's pointer.
        // This also lets a test call Load again on the same bench.
        profile.reset();
        driver.reset();
        if (!reader.Initialize())
            return CKR_DEVICE_ERROR;
        uint8_t atr[64];
        // Goes in as the capacity of the buffer and comes back as the length of the answer, which
        // the driver's factory and Initialize then use.
        uint64_t atrLength = sizeof atr;
        CK_RV rv = reader.Open(atr, &atrLength, nullptr, 0);
        if (rv != CKR_OK)
            return rv;
        // The factories return an owning pointer to a more general type; release hands that
        // ownership to driver. The cast is unchecked, so each kind must map to a factory whose
        // card derives from CCardPIV.
        driver.reset(
            static_cast<CCardPIV*>((kind == PivKind::YubiKey   ? CreateCardYubiKey(&reader, atr, atrLength)
                                    : kind == PivKind::Feitian ? CreateCardFeitian(&reader, atr, atrLength)
                                                               : CreateCardPIV(&reader, atr, atrLength))
                                       .release()));
        driver->Initialize(atr, atrLength);
        if (byFactory)
        {
            // The profile factory's choice for the card type.
            ProfileDetection run;
            CProfile* made = CreateProfile(driver.get(), &cache, 0, run);
            // The factory may choose any profile class, so the cast is checked here. A profile of
            // another class is deleted and leaves the pointer null, which Load reports below as
            // CKR_HOST_MEMORY.
            profile.reset(dynamic_cast<CProfilePIV*>(made));
            if (!profile)
                delete made;
        }
        else
            profile.reset(static_cast<CProfilePIV*>(MakeProfilePIV(driver.get(), &cache, nullptr, 0, 0)));
        if (!profile)
            return CKR_HOST_MEMORY;
        // Selection comes first because Initialize talks to the selected application. Only the
        // result of Initialize decides what Load returns.
        profile->SelectApplication(nullptr);
        return profile->Initialize();
    }

    // The management key as the security officer's PIN record.
    static PinRecord ManagementKey()
    {
        PinRecord so;
        so.pinType = CARD_PIN_SO;
        // The key travels as text, "0x" and then its hex digits, and not as raw bytes.
        const std::string text = "0x" + ToHex(cardsim::piv::DefaultManagementKey());
        so.SetValue(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        return so;
    }
    static PinRecord UserPin(const std::string& pin = "123456")
    {
        PinRecord user;
        user.pinType = CARD_PIN_USER1;
        user.SetValue(reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
        return user;
    }

    // The order of these members matters: each one is built over those above it, the card over the
    // personality, the reader over the card. Destruction runs the other way, so the profile goes
    // before the driver and cache it points to.
    cardsim::PivPersonality personality;
    std::unique_ptr<cardsim::Card> card;
    cardsim::SimReader reader;
    PivKind kind;
    profile_test::FakeCache cache;
    std::unique_ptr<CCardPIV> driver;
    std::unique_ptr<CProfilePIV> profile;
};

// Every data object the enumeration gives: label and the value it hands
// over, with its flags.
struct ListedObject
{
    std::string label;
    uint64_t cardId = 0;
    uint64_t flags = 0;
    CardPath path;
    Bytes value;
    std::string objectId;
};

// The profile keeps its position in counter, which starts at zero and is passed back unchanged
// between calls. Any result other than CKR_OK ends the loop, so a failure in the middle looks like
// a shorter list; tests therefore check the size.
inline std::vector<ListedObject> ListDataObjects(CProfile& profile)
{
    std::vector<ListedObject> objects;
    uint64_t counter = 0;
    PinRecord none;
    for (;;)
    {
        ListedObject object;
        ProfileBytes label, application, objectId;
        if (profile.LoadDataObjects(&object.cardId, &object.path, &label, &application, &objectId,
                                    &object.flags, &counter, &none) != CKR_OK)
            break;
        object.label.assign(reinterpret_cast<const char*>(label.data), label.length);
        object.objectId.assign(reinterpret_cast<const char*>(objectId.data), objectId.length);
        if (object.path.valueHeld)
            object.value.assign(object.path.value, object.path.value + object.path.valueLength);
        // The bytes were copied above, so the path drops its pointer before it is copied into the
        // list. A listed path names the object on the card but carries no value.
        object.path.valueHeld = 0;
        object.path.value = nullptr;
        objects.push_back(object);
    }
    return objects;
}

struct ListedCertificate
{
    std::string label;
    Bytes id;
    uint64_t flags = 0;
    CardPath path;
    Bytes value;
};

// Walks the certificates as ListDataObjects walks the data objects. The value is copied out of the
// path at once, so comparisons use the copy and not the path's own pointer.
inline std::vector<ListedCertificate> ListCertificates(CProfile& profile)
{
    std::vector<ListedCertificate> certificates;
    uint64_t counter = 0;
    for (;;)
    {
        ListedCertificate certificate;
        uint64_t type = 0;
        ProfileBytes id, label;
        if (profile.LoadCertificates(&type, &certificate.path, &id, &label, &certificate.flags, &counter) !=
            CKR_OK)
            break;
        certificate.label.assign(reinterpret_cast<const char*>(label.data), label.length);
        certificate.id.assign(id.data, id.data + id.length);
        certificate.value.assign(certificate.path.value,
                                 certificate.path.value + certificate.path.valueLength);
        certificates.push_back(certificate);
    }
    return certificates;
}

struct ListedKey
{
    std::string label;
    Bytes id;
    uint64_t keyType = 0;
    uint64_t flags = 0;
    uint64_t reference = 0;
};

// Keeps only the reference out of the path, which is the slot of the key on the card. Tests list
// the certificates first when they expect a key to be typed by its certificate.
inline std::vector<ListedKey> ListPrivateKeys(CProfile& profile)
{
    std::vector<ListedKey> keys;
    uint64_t counter = 0;
    PinRecord none;
    for (;;)
    {
        ListedKey key;
        CardPath path;
        ProfileBytes id, label;
        if (profile.LoadPrivateKeys(&key.keyType, &path, &id, &label, &key.flags, &counter, &none) != CKR_OK)
            break;
        key.label.assign(reinterpret_cast<const char*>(label.data), label.length);
        key.id.assign(id.data, id.data + id.length);
        key.reference = path.reference;
        keys.push_back(key);
    }
    return keys;
}

} // namespace piv_test
