// The settings of the trace: the target of every component ([Trace] File
// when the component has no key of its own in [Trace] or [Trace Call]) and
// the clock of its lines; and the trace server's own ([Trace Server], and
// [Trace] File, which for the server names its output and defaults to
// "server").
#pragma once

#include "foundation/config/SettingRow.h"

namespace trace_settings
{

inline constexpr SettingRow kFile = SettingText("Trace", "File", "", 4096);
// Lines show local rather than UTC time.
inline constexpr SettingRow kUseLocalTime = SettingSwitch("Trace", "UseLocalTime", false);
// The sections of the per-component keys.
inline constexpr const char* kSection = "Trace";
inline constexpr const char* kCallSection = "Trace Call";

// The trace server; an empty value keeps the default.
inline constexpr SettingRow kServerAddress =
    SettingText("Trace Server", "Address", "localhost", 256, kSettingNoMaximum, 1);
inline constexpr SettingRow kServerPort =
    SettingText("Trace Server", "Port", "8888", 32, kSettingNoMaximum, 1);
inline constexpr SettingRow kServerTarget =
    SettingText("Trace", "File", "server", 1024, kSettingNoMaximum, 1);

// The prefix of the names of the trace server's shared objects (and of the
// single sign-on's); not configured: the global namespace.
inline constexpr SettingRow kSharedPrefix = SettingText("SingleSignOn", "SharedPrefix", "Global\\", 64);

// The tables, for the walk of their test.
inline constexpr const SettingRow* kTable[] = {&kFile, &kUseLocalTime, &kSharedPrefix};
inline constexpr const SettingRow* kServerTable[] = {&kServerAddress, &kServerPort, &kServerTarget};

} // namespace trace_settings
