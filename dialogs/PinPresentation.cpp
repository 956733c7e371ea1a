/*
 * Turns configured templates and a certificate into the heading, second line and picture of the
 * PIN dialog. DlgReadPresentation reads three settings and hands their lists to FirstExpansion and
 * DlgFindPresentationImage, which try the items in order until one works. Both rely on
 * DlgExpandCertificateText, which scans for words between percent signs, asks ExpandWord for each
 * value and lets Tidy remove what empty values leave behind. DlgPresentPageOrigin compares and
 * overwrites texts that are already filled in, so it has to run after DlgReadPresentation.
 */
#include "dialogs/PinPresentation.h"

#include "der/asn1/Der.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "dialogs/DialogSettingRows.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Pattern.h"
#include "foundation/util/StringUtil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Room of one name attribute or principal name read from the certificate.
constexpr size_t kValueSize = 256;
// StrExpandEnvironment gets the word's room and this much more.
constexpr size_t kEnvironmentExtra = 64;
constexpr char kFilePrefix[] = "file:///";

bool Is(const std::string& word, const char* name)
{
    return StrCompareNoCase(word.c_str(), name) == 0;
}

bool StartsWith(const std::string& word, const char* prefix)
{
    return StrCompareNoCaseN(word.c_str(), prefix, std::strlen(prefix)) == 0;
}

// An attribute of the subject or issuer; key is a short name or an OID.
std::string NameAttribute(CCertificate* certificate, bool subject, const std::string& key)
{
    char oid[kDerNameKeyOidSize];
    DerNameKeyToOid(key.c_str(), oid);
    char value[kValueSize] = "";
    // An empty oid means that the key could not be turned into an OID; the attribute then counts
    // as missing, just as when the certificate cannot supply it.
    if (!oid[0] || certificate->cert.GetNameAttribute(subject, oid, value, sizeof value) != kDerOk)
        return std::string();
    return value;
}

std::string PrincipalName(CCertificate* certificate)
{
    char upn[kValueSize] = "";
    if (certificate->cert.GetEmail(upn, sizeof upn, false) != 0)
        return std::string();
    return upn;
}

std::string ExpiryDate(CCertificate* certificate)
{
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    char date[64] = "";
    // The date stays empty when the certificate gives no encoding. Null and 0 leave out the short
    // name, as only the date is wanted.
    if (certificate->GetEncoding(&der, &length))
        CertificateGetShortNameAndExpiry(der, length, nullptr, 0, date, sizeof date);
    return date;
}

std::string DaysLeft(CCertificate* certificate)
{
    const uint32_t seconds = certificate->GetTimeLeft(nullptr);
    // Tested before the division, since the marker would otherwise show up as a number of days.
    if (seconds == kCertificateTimeUnreadable)
        return std::string();
    return std::to_string(seconds / kDlgSecondsPerExpiryDay);
}

// The value of a certificate word into value; false when the word is none.
bool CertificateWord(CCertificate* certificate, const std::string& word, std::string& value)
{
    const bool subject = StartsWith(word, "%subject.");
    const bool issuer = StartsWith(word, "%issuer.");
    const bool known = subject || issuer || Is(word, "%keyusage%") || Is(word, "%expire%") ||
                       Is(word, "%expire.days%") || Is(word, "%upn%") || Is(word, "%username%") ||
                       Is(word, "%domain%");
    if (!known)
        return false;
    // From here on the word belongs to the certificate and is replaced, if need be by nothing.
    // Returning true without a certificate keeps ExpandWord from looking for an environment
    // variable of the same name.
    value.clear();
    if (!certificate)
        return true;
    if (subject || issuer)
    {
        const size_t dot = word.find('.');
        // Takes the key between the dot and the closing percent sign: "%subject.CN%" has 12
        // characters and its dot at index 8, so 12 - 8 - 2 = 2 characters are taken, "CN".
        value = NameAttribute(certificate, subject, word.substr(dot + 1, word.size() - dot - 2));
    }
    else if (Is(word, "%keyusage%"))
    {
        uint8_t usage = 0;
        if (certificate->cert.GetKeyUsage(&usage) == kDerOk)
        {
            // Room for two digits and the terminator; a usage byte of 6 gives "06".
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", usage);
            value = hex;
        }
    }
    else if (Is(word, "%expire%"))
        value = ExpiryDate(certificate);
    else if (Is(word, "%expire.days%"))
        value = DaysLeft(certificate);
    else
    {
        const std::string upn = PrincipalName(certificate);
        // Without "@" this is npos: substr(0, at) then takes the whole name for %username%, and
        // the last branch is skipped, so %domain% stays empty.
        const size_t at = upn.find('@');
        if (Is(word, "%upn%"))
            value = upn;
        else if (Is(word, "%username%"))
            value = upn.substr(0, at);
        else if (at != std::string::npos)
            value = upn.substr(at + 1);
    }
    return true;
}

// An environment word: its value when the variable is set.
bool EnvironmentWord(const std::string& word, size_t size, std::string& value)
{
    const std::string name = word.substr(1, word.size() - 2);
    if (name.empty() || !std::getenv(name.c_str()))
        return false;
    // getenv only told whether the variable exists. The value comes from StrExpandEnvironment,
    // which works in place on a copy of the whole word, percent signs included.
    std::vector<char> room(size + kEnvironmentExtra, 0);
    if (word.size() >= room.size())
        return false;
    std::memcpy(room.data(), word.c_str(), word.size() + 1);
    if (!StrExpandEnvironment(room.data(), room.size()))
        return false;
    value = room.data();
    return true;
}

// The value of one word "%...%"; false when it stays as written.
bool ExpandWord(CCertificate* certificate, const char* label, const std::string& word, size_t size,
                std::string& value)
{
    // Certificate words are tried first, so %username% means the certificate's user even when a
    // variable of that name is set.
    if (CertificateWord(certificate, word, value))
        return true;
    if (Is(word, "%cardlabel%"))
    {
        value = label ? label : "";
        return true;
    }
    if (Is(word, "%space%"))
    {
        value = " ";
        return true;
    }
    return EnvironmentWord(word, size, value) && value != word;
}

// "()" and "[]" removed, ",," and ", ," made ",", until none is left;
// blanks and commas cut at both ends.
std::string Tidy(std::string text)
{
    // Repeats because one removal can create the next match: "([])" loses its "[]" in the first
    // pass and the remaining "()" in the second. Each change shortens the text, so the loop ends.
    for (bool changed = true; changed;)
    {
        changed = false;
        for (const char* gone : {"()", "[]"})
            for (size_t at; (at = text.find(gone)) != std::string::npos; changed = true)
                text.erase(at, 2);
        for (const char* pair : {",,", ", ,"})
            for (size_t at; (at = text.find(pair)) != std::string::npos; changed = true)
                text.replace(at, std::strlen(pair), ",");
    }
    const size_t start = text.find_first_not_of(" ,");
    // Only blanks and commas are left, for example from "%subject.O%, %subject.OU%" when both
    // attributes are missing. Returning an empty text makes the callers go on to their next
    // template.
    if (start == std::string::npos)
        return std::string();
    return text.substr(start, text.find_last_not_of(" ,") - start + 1);
}

// The ";"-separated items of a list; empty items are skipped.
std::vector<std::string> Items(const char* list)
{
    std::vector<std::string> items;
    std::string text = list ? list : "";
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find(';', start);
        // The last item needs no ";" after it: it ends with the text, and start then moves past
        // the end and stops the loop. "a;;b" gives "a" and "b".
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// The first template of the list that expands to a non-empty text that fits.
void FirstExpansion(CCertificate* certificate, const char* label, const char* list, char* out)
{
    out[0] = 0;
    for (const std::string& item : Items(list))
    {
        // A copy, because the expansion overwrites its input. The caller's out must have this same
        // size, as the result is copied there without another check.
        char text[kDlgPresentationTextSize];
        if (item.size() >= sizeof text)
            continue;
        std::memcpy(text, item.c_str(), item.size() + 1);
        if (DlgExpandCertificateText(certificate, label, text, sizeof text))
        {
            std::memcpy(out, text, std::strlen(text) + 1);
            return;
        }
    }
}

void CopyCut(const char* text, char* out, size_t size)
{
    // Keeps at most size - 1 bytes and always terminates; a null text becomes an empty one.
    std::snprintf(out, size, "%s", text ? text : "");
}

} // namespace

bool DlgExpandCertificateText(CCertificate* certificate, const char* label, char* text, size_t size)
{
    if (!text || size == 0)
        return false;
    try
    {
        std::string result(text);
        size_t position = 0;
        for (;;)
        {
            const size_t open = result.find('%', position);
            // Without an opening sign close becomes npos too, so the one test below ends the scan
            // in both cases.
            const size_t close = open == std::string::npos ? open : result.find('%', open + 1);
            if (close == std::string::npos)
                break;
            const std::string word = result.substr(open, close - open + 1);
            std::string value;
            if (!ExpandWord(certificate, label, word, size, value))
            {
                // Skips the closing sign as well, so it cannot open another word: in "%NONE%upn%"
                // with NONE unset, the rest "upn%" stays plain text.
                position = close + 1;
                continue;
            }
            result.replace(open, word.size(), value);
            position = open + value.size();
        }
        result = Tidy(std::move(result));
        // Checked only after tidying, because the text may outgrow the buffer during replacement
        // and shrink again. One byte goes to the terminator, so 256 bytes take at most 255
        // characters.
        if (result.size() >= size)
        {
            text[0] = 0;
            return false;
        }
        std::memcpy(text, result.c_str(), result.size() + 1);
        return !result.empty();
    }
    catch (...)
    {
        text[0] = 0;
        return false;
    }
}

bool DlgFindPresentationImage(CConfig* config, CCertificate* certificate, const char* label,
                              const char* images, char* out, size_t size)
{
    if (!out || size == 0)
        return false;
    out[0] = 0;
    if (!config)
        return false;
    for (const std::string& item : Items(images))
    {
        char key[kDlgPresentationTextSize];
        if (item.size() >= sizeof key)
            continue;
        std::memcpy(key, item.c_str(), item.size() + 1);
        // The key looked up is the expanded and tidied text, so the configured key has to be
        // written in that form. A failure here or below moves on to the next item and does not end
        // the search.
        if (!DlgExpandCertificateText(certificate, label, key, sizeof key))
            continue;
        char value[kDlgPresentationImageSize] = "";
        if (config->GetString(dialog_settings::kPresentationSection, key, value, sizeof value, true) != 0 ||
            !value[0])
            continue;
        const char* path = value;
        if (StrCompareNoCaseN(path, kFilePrefix, std::strlen(kFilePrefix)) == 0)
            path += std::strlen(kFilePrefix);
        char expanded[kDlgPresentationImageSize];
        CopyCut(path, expanded, sizeof expanded);
        // The order matters: template words are replaced before the path is expanded, and the
        // existence test needs the final path.
        if (!DlgExpandCertificateText(certificate, label, expanded, sizeof expanded) ||
            !HelperExpandPath(expanded, sizeof expanded, false) || !HelperFileExists(expanded))
            continue;
        if (std::strlen(expanded) >= size)
            continue;
        CopyCut(expanded, out, size);
        return true;
    }
    return false;
}

void DlgReadPresentation(CCertificate* certificate, const char* label, char* title, char* subtitle,
                         char* image)
{
    title[0] = subtitle[0] = image[0] = 0;
    CConfig config;
    const bool opened = config.OpenGlobal(0) == 0;
    const CSettingsReader settings(opened ? &config : nullptr);
    char titles[kDlgPresentationTextSize] = "";
    char subtitles[kDlgPresentationTextSize] = "";
    char images[kDlgPresentationTextSize] = "";
    const bool hasTitle = settings.Text(dialog_settings::kPresentationTitle, titles, sizeof titles);
    const bool hasSubtitle =
        settings.Text(dialog_settings::kPresentationSubTitle, subtitles, sizeof subtitles);
    const bool hasImage = settings.Text(dialog_settings::kPresentationImage, images, sizeof images);
    // Templates are expanded only when all three settings were read. Without Image the texts are
    // copied with their percent signs; without Title a configured SubTitle is ignored.
    if (hasTitle && hasSubtitle && hasImage)
    {
        FirstExpansion(certificate, label, titles, title);
        FirstExpansion(certificate, label, subtitles, subtitle);
        DlgFindPresentationImage(&config, certificate, label, images, image, kDlgPresentationImageSize);
    }
    else if (hasTitle)
    {
        CopyCut(titles, title, kDlgPresentationTextSize);
        if (hasSubtitle)
            CopyCut(subtitles, subtitle, kDlgPresentationTextSize);
    }
    // Comes after both branches, so a list without a usable template also falls back to the label.
    // The comparison has to follow, so that a second line repeating that label is dropped too.
    if (!title[0])
        CopyCut(label, title, kDlgPresentationTextSize);
    if (std::strcmp(subtitle, title) == 0)
        subtitle[0] = 0;
}

void DlgPresentPageOrigin(CCertificate* certificate, const char* label, const char* origin, char* title,
                          char* subtitle)
{
    if (!origin || !origin[0])
        return;
    // The fallback is recognised by comparing texts, so a configured heading equal to the label is
    // replaced as well. Without a common name the heading stays.
    if (certificate && std::strcmp(title, label ? label : "") == 0)
    {
        const std::string holder = NameAttribute(certificate, true, "CN");
        if (!holder.empty())
            CopyCut(holder.c_str(), title, kDlgPresentationTextSize);
    }
    CopyCut(origin, subtitle, kDlgPresentationTextSize);
}
