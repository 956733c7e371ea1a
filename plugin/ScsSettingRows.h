// The settings of the signing service: read from the global configuration
// when the service starts; "Host" is written to the user's local one.
#pragma once

#include "foundation/config/SettingRow.h"

namespace scs_settings
{

inline constexpr char kSection[] = "SCS";
// The listen address, a host name or a dotted address; only an address of
// the loopback interface is served.
inline constexpr SettingRow kAddress = SettingText(kSection, "Address", "127.0.0.1", 64, 63, 1);
// The ports tried in order, ';'-separated.
inline constexpr SettingRow kPorts = SettingText(kSection, "Ports", "8088;23123;53951", 32, 31, 1);
// The URL schemes a request's origin may have, ';'-separated.
inline constexpr SettingRow kProtocols = SettingText(kSection, "Protocols", "https", 32, 31, 1);
// The request and response buffer size in bytes.
inline constexpr SettingRow kSize = SettingNumber(kSection, "Size", 0x200000, 0x1000, 0x1000000);
// Written while the service listens: the address, ':' and the port.
inline constexpr char kHost[] = "Host";

} // namespace scs_settings
