/*
 * Holds the process-wide card settings and fills them from the configuration. Numbers and switches
 * live in atomics that can be read without a lock, while the strings (the trace file name and the
 * two ActivIdentity values) share one mutex and are handed out as copies. CardReadSettings loads
 * both kinds and passes the strings through the same setters that other code can call.
 */
#include "pkcs11/cards/CardSettings.h"

#include "foundation/config/CSettingsReader.h"
#include "pkcs11/cards/CacheSettingRows.h"
#include "pkcs11/cards/SmartCardSettingRows.h"

#include <mutex>

namespace
{

// A function-local static is built on first use, so the lock also works for callers that run
// during static initialisation.
std::mutex& CallTraceLock()
{
    static std::mutex lock;
    return lock;
}

// Returns a reference to the shared string itself, so the caller must hold CallTraceLock for as
// long as it uses it.
std::string& CallTraceName()
{
    static std::string name;
    return name;
}

// Mirrors whether the trace name is non-empty, which spares the check made on every command the
// mutex.
std::atomic<bool> g_callTraceOn{false};

// The ActivIdentity factory values, under the call trace's lock.
std::string& ActivIdInitialPin()
{
    static std::string pin = smartcard_settings::kActivIdInitialPin.text;
    return pin;
}

std::string& ActivIdFactorySoKey()
{
    static std::string key;
    return key;
}

} // namespace

std::string CardCallTraceFile()
{
    std::lock_guard<std::mutex> hold(CallTraceLock());
    // The copy is made before the lock is released, so a later change of the name cannot touch it.
    return CallTraceName();
}

void CardSetCallTraceFile(const std::string& file)
{
    std::lock_guard<std::mutex> hold(CallTraceLock());
    CallTraceName() = file;
    g_callTraceOn.store(!file.empty());
}

std::string CardActivIdInitialPin()
{
    std::lock_guard<std::mutex> hold(CallTraceLock());
    return ActivIdInitialPin();
}

std::string CardActivIdFactorySoKey()
{
    std::lock_guard<std::mutex> hold(CallTraceLock());
    return ActivIdFactorySoKey();
}

void CardSetActivIdSecrets(const std::string& initialPin, const std::string& factorySoKey)
{
    std::lock_guard<std::mutex> hold(CallTraceLock());
    ActivIdInitialPin() = initialPin;
    ActivIdFactorySoKey() = factorySoKey;
}

bool CardCallTraceOn()
{
    return g_callTraceOn.load();
}

CardSettings& CardGlobalSettings()
{
    static CardSettings settings;
    return settings;
}

// Each value is stored on its own, so a thread reading during a reload may see new values beside
// old ones.
void CardReadSettings(const CSettingsReader& settings)
{
    CardSettings& card = CardGlobalSettings();
    card.commandChaining.store(static_cast<uint32_t>(settings.Number(smartcard_settings::kCommandChaining)));
    card.calculateUsedTime.store(settings.Switch(smartcard_settings::kCalculateUsedTime));
    card.traceApduData.store(settings.Switch(smartcard_settings::kTraceApduData));
    card.uncompressOnly.store(settings.Switch(smartcard_settings::kUncompressOnly));
    card.keySizeRsa.store(static_cast<uint32_t>(settings.Number(smartcard_settings::kKeySizeRSA)));
    card.keySizeEcc.store(static_cast<uint32_t>(settings.Number(smartcard_settings::kKeySizeECC)));
    card.simulateUnsupported.store(settings.Switch(smartcard_settings::kSimulateUnsupported));
    card.blockRawAlgorithm.store(settings.Switch(smartcard_settings::kBlockRawAlgorithm));
    card.useInternalUpdate.store(settings.Switch(smartcard_settings::kUseInternalUpdate));
    card.miniDriverMinKeySize.store(
        static_cast<uint32_t>(settings.Number(smartcard_settings::kMiniDriverMinKeySize)));
    card.miniDriverMaxKeySize.store(
        static_cast<uint32_t>(settings.Number(smartcard_settings::kMiniDriverMaxKeySize)));
    card.singleSignOnPinCache.store(settings.Switch(cache_settings::kUseService) &&
                                    !settings.Switch(cache_settings::kServiceDisable));

    CardSetActivIdSecrets(settings.Text(smartcard_settings::kActivIdInitialPin),
                          settings.Text(smartcard_settings::kActivIdFactorySoKey));

    std::string file;
    // The first character alone decides: "1" turns the trace on, and an empty text leaves it off.
    if (settings.Text(smartcard_settings::kCallTrace)[0] == '1')
    {
        file = settings.Text(smartcard_settings::kCallTracePkcs11);
        if (file.empty())
            file = settings.Text(smartcard_settings::kCallTraceMiniDriver);
        if (file.empty())
            file = "card.txt";
    }
    // Called with an empty name too, which clears a file set earlier and turns the trace flag off.
    CardSetCallTraceFile(file);
}
