/*
 * Owns the reader settings of the process and fills them from the member initialisers or from a
 * configuration view. Both ways store field by field, so a thread reading meanwhile can see new
 * values beside old ones.
 */
#include "pkcs11/readers/ReaderSettings.h"

#include "foundation/config/CSettingsReader.h"
#include "pkcs11/readers/PcscSettingRows.h"

ReaderSettings& ReaderGlobalSettings()
{
    // Built at the first call, which C++ runs once even when several threads arrive together.
    static ReaderSettings settings;
    return settings;
}

void ReaderResetSettings()
{
    ReaderSettings& settings = ReaderGlobalSettings();
    // A fresh object carries the initialisers of the struct, so the default values stand in one
    // place. Atomics cannot be copied as a whole; a new field therefore needs its own line here
    // and in ReaderLoadSettings.
    const ReaderSettings defaults;
    settings.lockDelay = defaults.lockDelay.load();
    settings.maxTransfer = defaults.maxTransfer.load();
    settings.singleConnection = defaults.singleConnection.load();
    settings.restartService = defaults.restartService.load();
    settings.checkPinPad = defaults.checkPinPad.load();
    settings.mode = defaults.mode.load();
    settings.protocol = defaults.protocol.load();
    settings.lockTimeout = defaults.lockTimeout.load();
    settings.checkInformation = defaults.checkInformation.load();
    settings.reloadOnError = defaults.reloadOnError.load();
}

void ReaderLoadSettings(CConfig* config)
{
    using namespace pcsc_settings;
    const CSettingsReader reader(config);
    ReaderSettings& settings = ReaderGlobalSettings();
    settings.mode = static_cast<uint32_t>(reader.Number(kMode));
    settings.lockTimeout = static_cast<uint64_t>(reader.Number(kLockTimeout));
    settings.lockDelay = static_cast<uint64_t>(reader.Number(kLockDelay));
    settings.maxTransfer = static_cast<uint64_t>(reader.Number(kMaxTransfer));
    settings.protocol = static_cast<uint32_t>(reader.Number(kProtocol));
    settings.reloadOnError = static_cast<uint32_t>(reader.Number(kReloadOnError));
    settings.restartService = reader.Switch(kRestartService);
    settings.singleConnection = static_cast<uint32_t>(reader.Number(kSingleConnection));
    settings.checkPinPad = reader.Switch(kCheckPinPad);
    settings.checkInformation = reader.Switch(kCheckInformation);
}
