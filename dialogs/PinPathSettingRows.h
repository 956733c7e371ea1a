// The settings of the PIN logon path, of dialogs run in a new process and of
// the configured link actions.
#pragma once

#include "foundation/config/SettingRow.h"

namespace pin_path_settings
{

// The local configuration's section of simulated PINs: key = the SHA-1
// thumbprint of a certificate (40 hex digits), value = the PIN in the
// protected text form, protected under the thumbprint.
inline constexpr char kSimulatePinSection[] = "SimulatePin";
// The section of commands run after a PIN was entered (client/ExternReport.h).
inline constexpr char kReportPinSection[] = "Report PIN";
// The global configuration's section of link actions: key = action name,
// value = an administration command, `application "path" parameters`, or a
// bare program name of the install directory and its parameters.
inline constexpr char kLinksActionSection[] = "Links Action";
// Longest value of a link action, without terminator.
inline constexpr size_t kLinksActionValueMax = 16383;

// Event names, ';' between them; "INTERNAL" says that the running agent
// takes dialog commands through its internal event.
inline constexpr SettingRow kEventList = SettingText("General", "EventList", "", 100);

inline constexpr const SettingRow* kTable[] = {&kEventList};

} // namespace pin_path_settings
