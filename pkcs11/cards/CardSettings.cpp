#include "pkcs11/cards/CardSettings.h"

#include "foundation/config/CSettingsReader.h"
#include "pkcs11/cards/SmartCardSettingRows.h"

#include <mutex>

namespace
{

std::mutex g_callTraceLock;
std::string g_callTraceFile = "card.txt";

} // namespace

CardSettings& CardGlobalSettings()
{
    static CardSettings settings;
    return settings;
}

void CardReadSettings(const CSettingsReader& settings)
{
    CardSettings& card = CardGlobalSettings();
    card.commandChaining.store(static_cast<uint32_t>(settings.Number(smartcard_settings::kCommandChaining)));
    card.calculateUsedTime.store(settings.Switch(smartcard_settings::kCalculateUsedTime));
    card.traceApduData.store(settings.Switch(smartcard_settings::kTraceApduData));
    card.uncompressOnly.store(settings.Switch(smartcard_settings::kUncompressOnly));
    card.simulateUnsupported.store(settings.Switch(smartcard_settings::kSimulateUnsupported));
    card.blockRawAlgorithm.store(settings.Switch(smartcard_settings::kBlockRawAlgorithm));
    card.useInternalUpdate.store(settings.Switch(smartcard_settings::kUseInternalUpdate));
    card.keySizeRsa.store(static_cast<uint32_t>(settings.Number(smartcard_settings::kKeySizeRSA)));
    card.keySizeEcc.store(static_cast<uint32_t>(settings.Number(smartcard_settings::kKeySizeECC)));
    card.callTrace.store(settings.Text(smartcard_settings::kCallTrace).rfind('1', 0) == 0);
    std::string file = settings.Text(smartcard_settings::kTraceCallPkcs11);
    if (file.empty())
        file = settings.Text(smartcard_settings::kTraceCallMiniDriver);
    std::lock_guard<std::mutex> hold(g_callTraceLock);
    g_callTraceFile = file;
}

std::string CardCallTraceFile()
{
    std::lock_guard<std::mutex> hold(g_callTraceLock);
    return g_callTraceFile;
}
