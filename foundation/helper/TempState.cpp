/*
 * Keeps the progress entries and the mover state in the local configuration. Functions that reach
 * it open their own CConfig, passing 1 to OpenLocal where they write and 0 where they only read.
 * The mover state also sits in one atomic of the process, which HelperIsMoverActive asks first; it
 * turns to the configuration only while that atomic is 0.
 */
#include "foundation/helper/TempState.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/HelperSettingRows.h"

#include <atomic>

using namespace helper_settings;

namespace
{

constexpr uint64_t kMoverActive = 1;
constexpr uint64_t kMoverIdle = 2;

// 0 while not yet known.  Atomic so that racing threads read a whole value.
std::atomic<uint64_t> g_moverState{0};

} // namespace

bool HelperClearProgress()
{
    CConfig config;
    if (config.OpenLocal(1, false) != CKR_OK)
        return false;
    config.Delete(kProgressText.section, kProgressText.key);
    config.Delete(kProgressDigits.section, kProgressDigits.key);
    config.Close(true);
    return true;
}

bool HelperGetProgressDigits(int64_t* value)
{
    CConfig config;
    if (config.OpenLocal(0, false) != CKR_OK)
        return false;
    const int64_t digits = CSettingsReader(&config).Number(kProgressDigits);
    if (value)
        *value = digits;
    return true;
}

void HelperSetMoverActive(bool active)
{
    const uint64_t state = active ? kMoverActive : kMoverIdle;
    // Set before the configuration is opened, so this process knows the state even when opening
    // fails.
    g_moverState.store(state, std::memory_order_relaxed);
    CConfig config;
    if (config.OpenLocal(1, false) == CKR_OK)
    {
        config.SetUInt(kMoverState.section, kMoverState.key, static_cast<uint32_t>(state));
        config.Close(true);
    }
}

bool HelperIsMoverActive()
{
    uint64_t state = g_moverState.load(std::memory_order_relaxed);
    if (state == 0)
    {
        // The stored value is not copied to g_moverState, so the next call reads it again; one
        // other than 1 counts as idle.
        state = kMoverActive;
        CConfig config;
        uint64_t stored = 0;
        if (config.OpenLocal(0, false) == CKR_OK &&
            config.GetUInt(kMoverState.section, kMoverState.key, &stored) == CKR_OK)
            state = stored;
    }
    return state == kMoverActive;
}

void HelperResetMoverState()
{
    g_moverState.store(0, std::memory_order_relaxed);
}
