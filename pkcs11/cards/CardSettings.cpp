#include "pkcs11/cards/CardSettings.h"

#include "foundation/config/CSettingsReader.h"
#include "pkcs11/cards/SmartCardSettingRows.h"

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
}
