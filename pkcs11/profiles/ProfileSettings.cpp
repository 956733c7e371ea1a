/*
 * Holds the process-wide profile settings and fills them from the configuration rows. Numbers and
 * switches are atomics that are read without a lock, while the expiry text and the reduction key
 * are copied in and out under one mutex. ProfileReadSettings stores value by value, so a thread
 * reading meanwhile can see old and new settings side by side.
 */
#include "pkcs11/profiles/ProfileSettings.h"

#include "foundation/config/CSettingsReader.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCache.h"
#include "pkcs11/profiles/ProfileSettingRows.h"

#include <cstring>
#include <mutex>

namespace
{

std::mutex& TextLock()
{
    static std::mutex lock;
    return lock;
}

std::string& PinExpireText()
{
    static std::string text;
    return text;
}

uint8_t* ReductionKey()
{
    // Same bytes as the default of the row, so a caller that comes before ProfileReadSettings gets
    // the default key.
    static uint8_t key[8] = {'U', 'V', 'N', '-', 'P', 'I', 'N', '0'};
    return key;
}

} // namespace

ProfileSettings& ProfileGlobalSettings()
{
    static ProfileSettings settings;
    return settings;
}

void ProfileReadSettings(const CSettingsReader& settings)
{
    ProfileSettings& profile = ProfileGlobalSettings();
    const int64_t maxProfiles = settings.Number(profile_settings::kMaxProfiles);
    profile.maxProfiles.store(maxProfiles == 0 ? 1u : static_cast<uint32_t>(maxProfiles));
    profile.objectSortMode.store(settings.Number(profile_settings::kObjectSortMode));
    profile.labelFromEfDir.store(settings.Switch(profile_settings::kLabelFromEFDIR));
    profile.ignoreEfDir.store(settings.Switch(profile_settings::kIgnoreEFDIR));
    profile.keepLoggedInLocked.store(settings.Switch(profile_settings::kKeepLoggedInLocked));
    profile.useLastUpdate.store(settings.Switch(profile_settings::kUseLastUpdate));
    profile.createUpdateCounter.store(settings.Switch(profile_settings::kCreateUpdateCounter));
    ProfileSetPinExpire(settings.Text(profile_settings::kPinExpire));
    profile.cacheValidity.store(CacheValidityMinutes(settings, CacheRunsAsSystem()));

    // Eight characters and the terminator; the setter takes the first eight bytes.
    char key[9] = {};
    settings.Text(profile_settings::kPinReductionKey, key, sizeof key);
    ProfileSetPinReductionKey(reinterpret_cast<const uint8_t*>(key));
    // The stack copy is wiped because the key lives on in the static.
    SecureWipe(key, sizeof key);
}

std::string ProfilePinExpire()
{
    std::lock_guard<std::mutex> hold(TextLock());
    // The copy is made while the lock is held, so a later set does not touch the caller's string.
    return PinExpireText();
}

void ProfileSetPinExpire(const std::string& text)
{
    std::lock_guard<std::mutex> hold(TextLock());
    PinExpireText() = text;
}

void ProfileGetPinReductionKey(uint8_t key[8])
{
    std::lock_guard<std::mutex> hold(TextLock());
    std::memcpy(key, ReductionKey(), 8);
}

void ProfileSetPinReductionKey(const uint8_t key[8])
{
    std::lock_guard<std::mutex> hold(TextLock());
    std::memcpy(ReductionKey(), key, 8);
}
