// The TPM virtual smart card manager of the test build: its three
// operations (create, create with a PIN policy, destroy) make and remove
// virtual cards of the test minidriver (VirtualCard.h), each an ATR-only
// card served in a vpcd slot of a private pcscd, with its registry entries:
// the card name, the reader's device instance id, the device's friendly
// name.  Install makes CreateElevatedInstance hand it out.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/PrivatePcscd.h"
#include "cardsim/VpcdBridge.h"
#include "pkcs11/tokens/TpmVirtualCard.h"
#include "platform/minidriver/VirtualCard.h"

#include <memory>
#include <string>
#include <vector>

namespace vsc
{

class TestTpmManager : public ITpmVirtualSmartCardManager2
{
public:
    // Cards go into the vpcd slots of the daemon's first reader; their
    // folders below folder.
    TestTpmManager(cardsim::PrivatePcscd& pcscd, std::string folder, std::string minidriver);
    ~TestTpmManager() override;
    TestTpmManager(const TestTpmManager&) = delete;
    TestTpmManager& operator=(const TestTpmManager&) = delete;

    // The manager CreateElevatedInstance answers with (null: none again).
    static void Install(TestTpmManager* manager);

    HRESULT CreateVirtualSmartCard(const char16_t* name, uint8_t adminAlgorithm, const uint8_t* adminKey,
                                   uint32_t adminKeyLength, const uint8_t* keyCheck, uint32_t keyCheckLength,
                                   const uint8_t* puk, uint32_t pukLength, const uint8_t* pin,
                                   uint32_t pinLength, int32_t generate, void* status, char16_t** instanceId,
                                   int32_t* reboot) override;
    HRESULT DestroyVirtualSmartCard(const char16_t* instanceId, void* status, int32_t* reboot) override;
    HRESULT CreateVirtualSmartCardWithPinPolicy(const char16_t* name, uint8_t adminAlgorithm,
                                                const uint8_t* adminKey, uint32_t adminKeyLength,
                                                const uint8_t* keyCheck, uint32_t keyCheckLength,
                                                const uint8_t* puk, uint32_t pukLength, const uint8_t* pin,
                                                uint32_t pinLength, const uint8_t* policy,
                                                uint32_t policyLength, int32_t generate, void* status,
                                                char16_t** instanceId, int32_t* reboot) override;
    // Owned by the test: nothing to do.
    void Release() override {}

    // The cards served now.
    size_t Cards() const { return m_cards.size(); }
    // The folder of a served card by instance id ("" when none).
    std::string FolderOf(const std::string& instanceId) const;

private:
    struct Served
    {
        Registration entry;
        int slot = 0;
        std::unique_ptr<cardsim::Card> card;
        std::unique_ptr<cardsim::VpcdBridge> bridge;
    };

    cardsim::PrivatePcscd& m_pcscd;
    std::string m_folder;
    std::string m_minidriver;
    std::vector<Served> m_cards;
    uint16_t m_next = 1;
};

} // namespace vsc
