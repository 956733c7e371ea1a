// The settings the profiles and the profile factory read: taken once at
// start from their rows (ProfileSettingRows.h) and kept for the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class CSettingsReader;

struct ProfileSettings
{
    // [SmartCard] MaxProfiles, 0 already taken as 1.
    std::atomic<uint32_t> maxProfiles{3};
    // [SmartCard] ObjectSortMode as configured (CProfile::Initialize takes
    // 0, 1 and 2 only).
    std::atomic<int64_t> objectSortMode{2};
    std::atomic<bool> labelFromEfDir{false};
    std::atomic<bool> ignoreEfDir{false};
    // [SmartCardReader] KeepLoggedInLocked.
    std::atomic<bool> keepLoggedInLocked{false};
    // [SmartCard] UseLastUpdate, CreateUpdateCounter (the PKCS#15 update
    // marks).
    std::atomic<bool> useLastUpdate{true};
    std::atomic<bool> createUpdateCounter{true};
    // [SmartCardReader] CacheValidity (minutes) of this process.
    std::atomic<uint64_t> cacheValidity{1440};
};

// The one instance of the process.
ProfileSettings& ProfileGlobalSettings();
// Takes the values of the rows (the defaults when the reader has no view).
void ProfileReadSettings(const CSettingsReader& settings);

// [SmartCard] PinExpire as read.
std::string ProfilePinExpire();
void ProfileSetPinExpire(const std::string& text);
// [SmartCard] PinReductionKey: 8 bytes.
void ProfileGetPinReductionKey(uint8_t key[8]);
void ProfileSetPinReductionKey(const uint8_t key[8]);
