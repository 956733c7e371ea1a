// The TPM virtual smart card manager of the test build (TpmManager.h).
#include "platform/minidriver/TpmManager.h"

#include "cardsim/AtrOnlyCards.h"
#include "pkcs11/frontend/HelperModule.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace vsc
{

namespace
{

// Serves virtual cards for tests through the manager interface. Install stores the manager in this
// pointer and registers Elevated, which hands that manager out. A creation picks a free slot,
// builds the card's folder, registers it, then inserts an ATR-only card through a vpcd bridge and
// keeps it in m_cards. A deletion undoes these steps starting with the card's removal, and the
// destructor runs it for each card still served.
TestTpmManager* g_installed = nullptr;

// The cast to the interface comes before the store, as a void pointer can't be adjusted to a base
// class later. With no manager installed the caller gets null and REGDB_E_CLASSNOTREG.
HRESULT Elevated(void** instance)
{
    *instance = g_installed ? static_cast<ITpmVirtualSmartCardManager2*>(g_installed) : nullptr;
    return g_installed ? S_OK : REGDB_E_CLASSNOTREG;
}

// Null gives an empty string. Each code unit from 0x80 up becomes one '?', so a surrogate pair
// gives two.
std::string Narrow(const char16_t* text)
{
    std::string out;
    for (; text && *text; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

// The copy comes from malloc, so it is released with free. It is null when the allocation fails.
char16_t* WideCopy(const std::string& text)
{
    auto* out = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
    // The bound includes size(), which copies the terminating zero too. The cast to unsigned char
    // stops sign extension of bytes from 0x80 up.
    for (size_t i = 0; out && i <= text.size(); ++i)
        out[i] = static_cast<unsigned char>(text.c_str()[i]);
    return out;
}

// As the system's manager, a call returns once the reader shows the card
// as it now is (present after a creation, absent after a deletion).
void AwaitCard(const std::string& reader, bool present)
{
    // Up to 200 tries with 50 ms between them, about 10 seconds. When the time runs out the
    // function returns just the same, so callers get no word of a timeout.
    for (int i = 0; i < 200; ++i)
    {
        // A new probe for each try, so that a reader whose Initialize failed is tried afresh. A
        // failed Initialize counts as card absent.
        CReaderPCSC probe(reader.c_str());
        if ((probe.Initialize() && probe.IsCardPresent()) == present)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The top bit marks an HRESULT as a failure, so both values are negative after the cast.
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kFailed = static_cast<HRESULT>(0x80004005u);

} // namespace

// The daemon is held by reference and must outlive the manager, whose destructor still takes cards
// out of its readers.
TestTpmManager::TestTpmManager(cardsim::PrivatePcscd& pcscd, std::string folder, std::string minidriver)
    : m_pcscd(pcscd), m_folder(std::move(folder)), m_minidriver(std::move(minidriver))
{
}

TestTpmManager::~TestTpmManager()
{
    // Only the installed manager clears the pointer; another one may have been installed since.
    if (g_installed == this)
        Install(nullptr);
    while (!m_cards.empty())
    {
        // A copy, because the call below erases the entry that holds the id. Each round removes
        // one card, which ends the loop.
        const std::u16string id(m_cards.back().entry.instanceId.begin(),
                                m_cards.back().entry.instanceId.end());
        DestroyVirtualSmartCard(id.c_str(), nullptr, nullptr);
    }
}

void TestTpmManager::Install(TestTpmManager* manager)
{
    g_installed = manager;
    SetElevatedInstanceFactory(manager ? &Elevated : nullptr);
}

std::string TestTpmManager::FolderOf(const std::string& instanceId) const
{
    for (const Served& served : m_cards)
        if (served.entry.instanceId == instanceId)
            return served.entry.folder;
    return std::string();
}

// A null policy selects the default PIN lengths, and no policy setting is stored.
HRESULT TestTpmManager::CreateVirtualSmartCard(const char16_t* name, uint8_t adminAlgorithm,
                                               const uint8_t* adminKey, uint32_t adminKeyLength,
                                               const uint8_t* keyCheck, uint32_t keyCheckLength,
                                               const uint8_t* puk, uint32_t pukLength, const uint8_t* pin,
                                               uint32_t pinLength, int32_t generate, void* status,
                                               char16_t** instanceId, int32_t* reboot)
{
    return CreateVirtualSmartCardWithPinPolicy(name, adminAlgorithm, adminKey, adminKeyLength, keyCheck,
                                               keyCheckLength, puk, pukLength, pin, pinLength, nullptr, 0,
                                               generate, status, instanceId, reboot);
}

HRESULT TestTpmManager::CreateVirtualSmartCardWithPinPolicy(
    const char16_t* name, uint8_t adminAlgorithm, const uint8_t* adminKey, uint32_t adminKeyLength,
    const uint8_t*, uint32_t, const uint8_t*, uint32_t, const uint8_t* pin, uint32_t pinLength,
    const uint8_t* policy, uint32_t policyLength, int32_t, void*, char16_t** instanceId, int32_t* reboot)
{
    if (reboot)
        *reboot = 0;
    // The manager's rules: a named card, a triple-DES key of 24 bytes, a
    // PIN of the policy's lengths (32-bit words at offsets 4 and 8), else of
    // 8 to 127 bytes.
    if (policy && policyLength != kTpmPinPolicySize)
        return kInvalidArgument;
    const auto word = [&](size_t at)
    {
        // Little-endian: bytes 08 00 00 00 give 8. Runs only with a policy whose size was checked
        // above.
        return policy[at] | policy[at + 1] << 8 | policy[at + 2] << 16 |
               static_cast<uint32_t>(policy[at + 3]) << 24;
    };
    const uint32_t shortest = policy ? word(4) : 8;
    const uint32_t longest = policy ? word(8) : 127;
    if (!name || !name[0] || !instanceId || adminAlgorithm != kTpmAdminAlgorithm || !adminKey ||
        adminKeyLength != 24 || !pin || pinLength < shortest || pinLength > longest)
        return kInvalidArgument;
    *instanceId = nullptr;
    // The first vpcd slot without a card.
    int slot = 0;
    // A slot that is taken moves the search on by one. With slot 0 in use it stops at 1; with both
    // in use it reaches 2 and the creation fails.
    for (bool taken = true; taken && slot < 2; slot += taken ? 1 : 0)
    {
        taken = false;
        for (const Served& served : m_cards)
            taken = taken || served.slot == slot;
    }
    if (slot >= 2)
        return kFailed;
    Served served;
    // Counts up for each card and isn't reused after a deletion, so names, folders, ids and ATRs
    // stay apart. Number 1 gives folder tpm1 and an instance id ending in 0101.
    const uint16_t number = m_next++;
    served.slot = slot;
    served.entry.cardName = "Test Virtual Card " + std::to_string(number);
    served.entry.atr = VirtualCardAtr(number);
    served.entry.minidriver = m_minidriver;
    served.entry.folder = m_folder + "/tpm" + std::to_string(number);
    served.entry.readerName = m_pcscd.ReaderName(0, slot);
    char id[64];
    std::snprintf(id, sizeof id, "ROOT\\SMARTCARDREADER\\%04u", 100u + number);
    served.entry.instanceId = id;
    served.entry.friendlyName = Narrow(name);
    CardSpec spec;
    // 24 + 4 + 4 hex digits make the 16 bytes that VirtualCardStore::Identifier requires.
    spec.identifierHex =
        std::string(24, '0') + HexText(reinterpret_cast<const uint8_t*>(&number), 2) + "0000";
    spec.userPin = std::string(reinterpret_cast<const char*>(pin), pinLength);
    spec.adminKeyHex = HexText(adminKey, adminKeyLength);
    // The order matters: the policy goes into the card.txt of the folder just made, and the
    // registry entries exist before the card shows up in the reader.
    if (!MakeVirtualCard(served.entry.folder, spec) ||
        (policy &&
         !VirtualCardStore(served.entry.folder).SetSetting("policy", HexText(policy, policyLength))) ||
        !RegisterVirtualCard(served.entry))
        return kFailed;
    served.card = std::make_unique<cardsim::Card>(cardsim::AtrOnlyCard(
        served.entry.cardName, HexText(served.entry.atr.data(), served.entry.atr.size())));
    served.card->PowerOff();
    // The bridge is given the card by reference. The card lives on the heap, so its address holds
    // when served is moved into m_cards.
    served.bridge = std::make_unique<cardsim::VpcdBridge>(*served.card, m_pcscd.Port(0, slot));
    if (!served.bridge->Insert())
    {
        UnregisterVirtualCard(served.entry);
        return kFailed;
    }
    AwaitCard(served.entry.readerName, true);
    *instanceId = WideCopy(served.entry.instanceId);
    // Moved last, since the lines above still read served.
    m_cards.push_back(std::move(served));
    return S_OK;
}

HRESULT TestTpmManager::DestroyVirtualSmartCard(const char16_t* instanceId, void*, int32_t* reboot)
{
    if (reboot)
        *reboot = 0;
    const std::string id = Narrow(instanceId);
    for (auto at = m_cards.begin(); at != m_cards.end(); ++at)
        if (at->entry.instanceId == id)
        {
            // The card leaves the reader before its entries and folder go, so that no client meets
            // a present card without them.
            at->bridge->Remove();
            AwaitCard(at->entry.readerName, false);
            UnregisterVirtualCard(at->entry);
            std::error_code ignored;
            std::filesystem::remove_all(at->entry.folder, ignored);
            m_cards.erase(at);
            return S_OK;
        }
    // A null id narrows to an empty string, which matches no card and ends here.
    return kInvalidArgument;
}

} // namespace vsc
