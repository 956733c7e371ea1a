// The card picture of a certificate's issuer, configured in [Dialog Image]:
// which entry applies, what its value says, and loading the picture.
#include "der/x509/CCertificate.h"
#include "dialogs/DlgHelpers.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/helper/TextList.h"
#include "foundation/trace/Trace.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace
{

constexpr const char* kImageSection = "Dialog Image";
constexpr size_t kAttributeSize = 256;
// Issuer attributes that select an entry, in order: CN, serialNumber, O.
constexpr const char* kIssuerAttributes[] = {"2.5.4.3", "2.5.4.5", "2.5.4.10"};

struct DialogImageValue
{
    std::string file;
    uint32_t position1 = kDlgImageDefaultPosition;
    // Sixteen added to the packed value moves only y: 0x1D0035 becomes 0x1D0045, so the second
    // position lies 16 pixels below the first at the same x.
    uint32_t position2 = kDlgImageDefaultPosition + 16;
    uint32_t colour1 = 0;
    uint32_t colour2 = 0;
};

// 0xRRGGBB as a Windows colour value 0x00BBGGRR.
uint32_t ImageWindowsColour(int32_t rgb)
{
    const uint32_t value = uint32_t(rgb);
    // Swaps the outer bytes and keeps the middle one, dropping bits above the lowest 24: 0xFF8000
    // becomes 0x0080FF.
    return (value & 0xFF) << 16 | (value & 0xFF00) | (value >> 16 & 0xFF);
}

// "file[,position1[#colour1]][:position2[#colour2]]"; the numbers end at
// the first character that is not part of them.
DialogImageValue ParseImageValue(const char* value)
{
    DialogImageValue result;
    // Only the first comma ends the file name, and a colon counts only after it, so a value
    // without a comma may contain '#' or ':' in its name.
    const char* comma = std::strchr(value, ',');
    result.file.assign(value, comma ? size_t(comma - value) : std::strlen(value));
    if (!comma)
        return result;
    const char* scan = comma + 1;
    // For card.bmp,0x100020#0xFF0000:0x100040 this gives position1 0x100020, then both colours
    // 0x0000FF and position2 0x100040; no '#' follows the colon, so colour2 keeps the first
    // colour.
    result.position1 = uint32_t(StrToInt(scan));
    result.position2 = result.position1 + 16;
    // Stops at '#', ':' or the terminating NUL, so the character read next always exists.
    scan += std::strcspn(scan, "#:");
    if (*scan == '#')
    {
        result.colour1 = result.colour2 = ImageWindowsColour(StrToInt(scan + 1));
        scan = std::strchr(scan, ':');
    }
    if (scan && *scan == ':')
    {
        result.position2 = uint32_t(StrToInt(scan + 1));
        // Searches from the colon on, so the first colour's '#' is not taken for the second one.
        if (const char* hash = std::strchr(scan, '#'))
            result.colour2 = ImageWindowsColour(StrToInt(hash + 1));
    }
    return result;
}

// The configured value for the certificate's issuer ("" when none is);
// false when the certificate cannot be read.
bool ConfiguredValue(const uint8_t* der, size_t length, std::string& configured)
{
    configured.clear();
    std::unique_ptr<CCertificate, decltype(&CertificateFree)> certificate(
        der && length ? CertificateCreate(der, length) : nullptr, CertificateFree);
    if (!certificate)
        return false;
    char value[kDlgImagePathSize] = "";
    const char* issuer = certificate->cert.IssuerText();
    for (const char* attribute : kIssuerAttributes)
    {
        // An attribute that is missing, or whose entry is absent or empty, passes the choice on to
        // the next one; Default is asked last.
        char found[kAttributeSize] = "";
        // Our texts are UTF-8 already, as the configuration's keys are.
        if (DnGetAttributeValues(issuer, attribute, found, sizeof found) &&
            ConfigGetString(kImageSection, found, value, sizeof value) == 0 && value[0])
        {
            configured = value;
            return true;
        }
    }
    if (ConfigGetString(kImageSection, "Default", value, sizeof value) == 0)
        configured = value;
    // True even with nothing configured: the caller then still hands out the default positions,
    // whereas an unreadable certificate leaves its positions and colours untouched.
    return true;
}

} // namespace

bool DlgGetDialogImage(const uint8_t* der, size_t length, char* path, uint32_t* position1,
                       uint32_t* position2, uint32_t* colour1, uint32_t* colour2)
{
    if (!path)
        return false;
    path[0] = 0;
    std::string configured;
    if (!ConfiguredValue(der, length, configured))
        return false;
    const DialogImageValue value = ParseImageValue(configured.c_str());
    std::string file = value.file;
    // '\' separates folders in configured values too.
    for (char& c : file)
        if (c == '\\')
            c = '/';
    if (!file.empty() && file.find('/') == std::string::npos)
    {
        char folder[kDlgImagePathSize] = "";
        // Folder and name are joined as they are, so the folder text has to end with its
        // separator; without a folder the file becomes empty.
        file = GetInstallDirectory(folder, sizeof folder) ? folder + file : std::string();
    }
    // The limit counts the terminating NUL, so 259 characters is the longest path; the caller's
    // buffer must hold 260 bytes.
    if (file.size() >= kDlgImagePathSize)
    {
        TraceWrite("Dlg - Bitmap path too long: '%s'", file.c_str());
        file.clear();
    }
    std::memcpy(path, file.c_str(), file.size() + 1);
    if (position1)
        *position1 = value.position1;
    if (position2)
        *position2 = value.position2;
    if (colour1)
        *colour1 = value.colour1;
    if (colour2)
        *colour2 = value.colour2;
    TraceWrite("Dlg - Bitmap '%s' (0x%.4X 0x%.4X)", path, value.position1, value.position2);
    return path[0] != 0;
}

bool DlgLoadCardBitmap(const uint8_t* der, size_t length, DlgPoint* point1, DlgPoint* point2,
                       uint32_t* colour1, uint32_t* colour2, DlgBitmap& bitmap, DlgPalette& palette,
                       UiRect& rectangle)
{
    TraceWrite("Dlg - Load card bitmap ...");
    char path[kDlgImagePathSize] = "";
    // Start at zero because an unreadable certificate sets neither; the points below are written
    // even on failure and then become 0,0.
    uint32_t position1 = 0, position2 = 0;
    const bool ok = DlgGetDialogImage(der, length, path, &position1, &position2, colour1, colour2) &&
                    DlgLoadBitmapFile(path, bitmap, palette, rectangle);
    if (point1)
        *point1 = {int32_t(position1 >> 16), int32_t(position1 & 0xFFFF)};
    if (point2)
        *point2 = {int32_t(position2 >> 16), int32_t(position2 & 0xFFFF)};
    TraceWrite("Dlg - Load card bitmap ... %s", ok ? "OK" : "FAILED");
    return ok;
}
