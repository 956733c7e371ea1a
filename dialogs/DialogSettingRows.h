// The settings of the dialogs and message boxes.
#pragma once

#include "foundation/config/SettingRow.h"

namespace dialog_settings
{

// The dialog mode of the global configuration: 0 native, 1 extended native,
// 2 native with the presentation image, 3 the system's credential prompt;
// any other value is taken as 0.
inline constexpr SettingRow kAdvanced = SettingNumber("Dialog", "Advanced", 0);
// The folder of the HTML dialog pages; empty: native dialogs.
inline constexpr SettingRow kPathResource = SettingText("Dialog", "PathResource", "", 260);

// What the PIN dialog shows of the certificate: ";"-lists of templates for
// the heading and the second line, and of keys of this section whose values
// are picture files.  The templates are expanded only when all three exist.
inline constexpr char kPresentationSection[] = "Dialog Presentation";
inline constexpr SettingRow kPresentationTitle = SettingText(kPresentationSection, "Title", "", 256);
inline constexpr SettingRow kPresentationSubTitle = SettingText(kPresentationSection, "SubTitle", "", 256);
inline constexpr SettingRow kPresentationImage = SettingText(kPresentationSection, "Image", "", 256);

// Links appended to message texts: Help (else Support) to notices, Error to
// warnings and errors.
inline constexpr SettingRow kLinkHelp = SettingText("Links", "Help", "", 256);
inline constexpr SettingRow kLinkSupport = SettingText("Links", "Support", "", 256);
inline constexpr SettingRow kLinkError = SettingText("Links", "Error", "", 256);

// The language that the information link asks the web site for.
inline constexpr SettingRow kLanguageCurrent = SettingText("Language", "Current", "", 64);

inline constexpr const SettingRow* kTable[] = {
    &kAdvanced, &kPathResource, &kPresentationTitle, &kPresentationSubTitle, &kPresentationImage,
    &kLinkHelp, &kLinkSupport,  &kLinkError,         &kLanguageCurrent,
};

} // namespace dialog_settings
