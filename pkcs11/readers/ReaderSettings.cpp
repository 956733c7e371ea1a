#include "pkcs11/readers/ReaderSettings.h"

ReaderSettings& ReaderGlobalSettings()
{
    static ReaderSettings settings;
    return settings;
}

void ReaderResetSettings()
{
    ReaderSettings& settings = ReaderGlobalSettings();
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
}
