// Settings of the update checks, read from the installed global
// configuration ([Install] Version and Build are the helpers' rows).
#pragma once

#include "foundation/config/SettingRow.h"

namespace update_settings
{

// The element names an update description may carry, ';'-separated; without
// it every description is refused.
inline constexpr SettingRow kContentSyntax =
    SettingText("Install Update", "ContentSyntax", "", kSettingValueRoom, kSettingNoMaximum, 0);
// A description's creation time must lie below this one when it is set.
inline constexpr SettingRow kPackageLast = SettingText("Install Update", "PackageLast", "", 64);
// The folder of the packages; "<id>" is replaced by the update's id.
inline constexpr SettingRow kLinkDownload = SettingText("Install Update", "LinkDownload", "", 1024);
// The package signatures: a PEM file of the CA certificates that signers
// must chain to (a name without a folder is taken in the install folder),
// a PEM file of CRLs of those CAs, and the SHA-1 thumbprints of signers
// refused whatever their chain (';'-separated, hexadecimal).
inline constexpr SettingRow kSignatureCa = SettingText("Install Update", "SignatureCa", "", 1024, 1023, 1);
inline constexpr SettingRow kSignatureCrl = SettingText("Install Update", "SignatureCrl", "", 1024, 1023, 1);
inline constexpr SettingRow kSignatureDenied = SettingText("Install Update", "SignatureDenied", "", 4096);

} // namespace update_settings
