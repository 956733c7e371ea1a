// The trace server's settings, in the [Trace] section of the global
// configuration: the file it writes, the clock of its lines and the size at
// which the file rolls over.
#pragma once

#include "foundation/config/SettingRow.h"
#include "foundation/trace/TraceSettingRows.h"

namespace trace_server_settings
{

// The server's output file; empty: lines are dropped.
inline constexpr SettingRow kServer = SettingText("Trace", "Server", "", 260);
// Lines carry local rather than UTC time.
inline constexpr const SettingRow& kUseLocalTime = trace_settings::kUseLocalTime;
// MiB after which the file moves to "<file>.bak"; 0: no limit.
inline constexpr SettingRow kMaxSize = SettingNumber("Trace", "MaxSize", 100, 0, 1 << 20);

} // namespace trace_server_settings
