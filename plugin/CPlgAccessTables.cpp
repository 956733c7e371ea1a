// The four built-in access tables of the plug-in engine and the merge of
// a site's overrides into them.  The order of the rows decides: the first
// row whose pattern matches a name is the one that counts, so a prefix row
// shadows every later row it also matches.
#include "plugin/PlgAccessRule.h"

#include "foundation/helper/NumberParse.h"
#include "foundation/util/StringUtil.h"

#include <cstring>
#include <new>

// Reads, writes (level, value check type, minimum, maximum), enumerations
// and methods.  Rows without a value check carry type 0 and bounds 0.
const PlgAccessRule kPlgAccessGet[] = {
    {"ActiveSlot", 2, 0, 0, 0, false},
    {"ActiveToken", 2, 0, 0, 0, false},
    {"Algorithm", 2, 0, 0, 0, false},
    {"Allowed", 3, 0, 0, 0, false},
    {"Cache|*", 3, 0, 0, 0, false},
    {"Certificate", 2, 0, 0, 0, false},
    {"CertificateChain", 2, 0, 0, 0, false},
    {"CertificateInfo", 2, 0, 0, 0, false},
    {"CertificatePresent", 2, 0, 0, 0, false},
    {"Challenge", 2, 0, 0, 0, false},
    {"CKA_*", 2, 0, 0, 0, false},
    {"ClipboardInfo", 2, 0, 0, 0, false},
    {"ClipboardText", 3, 0, 0, 0, false},
    {"ComponentConfig:*", 3, 0, 0, 0, false},
    {"Config:*", 3, 0, 0, 0, false},
    {"ConfigFileLocal", 3, 0, 0, 0, false},
    {"ConfigFileGlobal", 3, 0, 0, 0, false},
    {"ConfigGlobal:*", 2, 0, 0, 0, false},
    {"ConfigLocal:*", 3, 0, 0, 0, false},
    {"Crypt*", 3, 0, 0, 0, false},
    // Never reached: "Crypt*" above matches first.
    {"CryptoEngine", 2, 0, 0, 0, false},
    {"DeviceID", 3, 0, 0, 0, false},
    {"Error*", 2, 0, 0, 0, false},
    {"EventPresent", 2, 0, 0, 0, false},
    {"ExpandText|*", 3, 0, 0, 0, false},
    {"InstalledInfo", 2, 0, 0, 0, false},
    {"InvokeResult", 2, 0, 0, 0, false},
    {"HasSlotEvent", 2, 0, 0, 0, false},
    {"KeyData*", 3, 0, 0, 0, false},
    {"LoggedIn", 2, 0, 0, 0, false},
    {"MachineInfo", 3, 0, 0, 0, false},
    {"MoreResponse", 2, 0, 0, 0, false},
    {"PasswordStatus", 2, 0, 0, 0, false},
    {"Path", 2, 0, 0, 0, false},
    {"PrivateData|*", 2, 0, 0, 0, false},
    {"ProductInfo", 1, 0, 0, 0, false},
    {"Progress", 2, 0, 0, 0, false},
    {"Protected|*", 2, 0, 0, 0, false},
    {"ProtectedMode", 2, 0, 0, 0, false},
    {"PublicData|*", 2, 0, 0, 0, false},
    {"Random", 2, 0, 0, 0, false},
    {"Request", 2, 0, 0, 0, false},
    {"Response", 2, 0, 0, 0, false},
    {"SupportInfo", 2, 0, 0, 0, false},
    {"String*", 2, 0, 0, 0, false},
    {"TokenData", 2, 0, 0, 0, false},
    {"TokenInfo", 2, 0, 0, 0, false},
    {"TokenPath", 3, 0, 0, 0, false},
    {"TokenPresent", 2, 0, 0, 0, false},
    {"TraceData", 3, 0, 0, 0, false},
    {"TraceFile", 3, 0, 0, 0, false},
    {"UpgradeInfo*", 3, 0, 0, 0, false},
    {"Version", 1, 0, 0, 0, false},
    {"Data", 2, 0, 0, 0, false},
    {"FileName", 2, 0, 0, 0, false},
    {"Issuer", 2, 0, 0, 0, false},
    {"KeyUsage", 2, 0, 0, 0, false},
    {"Signature", 1, 0, 0, 0, false},
    {"Subject", 2, 0, 0, 0, false},
    {nullptr, 0, 0, 0, 0, false},
};

// A prefix row covers only names that share its text up to the star. "Config:*" includes the
// colon, so "ConfigLocal:a" differs from it at the seventh character and goes on to its own row.
// "Crypt" has no star here and matches that one name, unlike the "Crypt*" rows of the read and
// method tables. A name that reaches the null row is refused as unknown.
const PlgAccessRule kPlgAccessEnum[] = {
    {"Certificate", 2, 0, 0, 0, false},   {"CertificateEx", 2, 0, 0, 0, false},
    {"Component", 2, 0, 0, 0, false},     {"Config:*", 2, 0, 0, 0, false},
    {"ConfigLocal:*", 3, 0, 0, 0, false}, {"ConfigGlobal:*", 2, 0, 0, 0, false},
    {"Crypt", 2, 0, 0, 0, false},         {"Object", 2, 0, 0, 0, false},
    {"Key", 2, 0, 0, 0, false},           {"Language", 2, 0, 0, 0, false},
    {"PrivateData", 2, 0, 0, 0, false},   {"Profile", 2, 0, 0, 0, false},
    {"PublicData", 2, 0, 0, 0, false},    {"Slot", 2, 0, 0, 0, false},
    {"SlotCard", 2, 0, 0, 0, false},      {"SlotSoft", 2, 0, 0, 0, false},
    {"Token", 2, 0, 0, 0, false},         {"TokenCard", 2, 0, 0, 0, false},
    {"TokenSoft", 2, 0, 0, 0, false},     {nullptr, 0, 0, 0, 0, false},
};

// Names without a star match whole, so "Reset" does not cover "ResetToken", and "Refresh" does not
// cover "RefreshInternal". The levels of "Sign", "Decrypt" and "DeriveKey" are not the last word:
// CPlg::IsAccessAllowed judges these three by the page's mode as well. Methods have no value to
// check, so type and bounds stay 0; a type that needs a value would refuse the method outright.
const PlgAccessRule kPlgAccessInvoke[] = {
    {"Action", 3, 0, 0, 0, false},
    {"ApplyConfig", 3, 0, 0, 0, false},
    {"ApplyComponentConfig:*", 3, 0, 0, 0, false},
    {"BrowseFolder", 3, 0, 0, 0, false},
    {"ChangePassword", 2, 0, 0, 0, false},
    {"Compress", 3, 0, 0, 0, false},
    {"CreateObject", 2, 0, 0, 0, false},
    {"CreateRequest", 2, 0, 0, 0, false},
    {"CreateToken", 2, 0, 0, 0, false},
    {"Crypt*", 3, 0, 0, 0, false},
    {"Decrypt", 2, 0, 0, 0, false},
    {"DeleteCertificate", 2, 0, 0, 0, false},
    {"DeleteKey", 2, 0, 0, 0, false},
    {"DeleteToken", 2, 0, 0, 0, false},
    {"DeriveKey", 2, 0, 0, 0, false},
    {"DestroyObject", 2, 0, 0, 0, false},
    {"Digest", 2, 0, 0, 0, false},
    {"DisableTrace", 2, 0, 0, 0, false},
    {"EnableTrace", 2, 0, 0, 0, false},
    {"Encrypt", 2, 0, 0, 0, false},
    {"Expand", 3, 0, 0, 0, false},
    {"Export", 2, 0, 0, 0, false},
    {"FindObject", 2, 0, 0, 0, false},
    {"GenerateChallenge", 2, 0, 0, 0, false},
    {"GenerateKey", 2, 0, 0, 0, false},
    {"GetLocationData", 3, 0, 0, 0, false},
    {"InitToken", 2, 0, 0, 0, false},
    {"IsRefreshing", 2, 0, 0, 0, false},
    {"LoadContent", 2, 0, 0, 0, false},
    {"LoadData", 3, 0, 0, 0, false},
    {"Login", 2, 0, 0, 0, false},
    {"Logout", 2, 0, 0, 0, false},
    {"OpenFile", 3, 0, 0, 0, false},
    {"OpenTrace", 2, 0, 0, 0, false},
    {"ReadPassport", 2, 0, 0, 0, false},
    {"Reset", 2, 0, 0, 0, false},
    {"Refresh", 2, 0, 0, 0, false},
    {"RefreshInternal", 2, 0, 0, 0, false},
    {"RefreshService", 2, 0, 0, 0, false},
    {"ResetToken", 2, 0, 0, 0, false},
    {"ResetUserData", 3, 0, 0, 0, false},
    {"RestoreComponentConfig:*", 3, 0, 0, 0, false},
    {"SaveFile", 3, 0, 0, 0, false},
    {"SetLocationData", 3, 0, 0, 0, false},
    {"ShowMessage", 2, 0, 0, 0, false},
    // Any page; the PIN is asked unless the page's mode is "all" (CPlg).
    {"Sign", 1, 0, 0, 0, false},
    {"StartService", 2, 0, 0, 0, false},
    {"StopService", 2, 0, 0, 0, false},
    {"UnlockPassword", 2, 0, 0, 0, false},
    {"UpdateObject", 2, 0, 0, 0, false},
    {"UpgradeCheck", 3, 0, 0, 0, false},
    {"UpgradeStart", 3, 0, 0, 0, false},
    {"ValidateInstallation", 2, 0, 0, 0, false},
    {"ValidatePassword", 2, 0, 0, 0, false},
    {"Verify", 2, 0, 0, 0, false},
    {"View", 3, 0, 0, 0, false},
    {"ViewCertificate", 2, 0, 0, 0, false},
    {"WriteKey", 2, 0, 0, 0, false},
    {"WriteCertificate", 2, 0, 0, 0, false},
    {nullptr, 0, 0, 0, 0, false},
};

// The numbers of a row are level, check type, minimum and maximum, as CPlg::GetAccessLevel and
// CPlg::CheckValue read them. "GUI" with 1, 6, 1, 16 takes printable text of 1 to 16 bytes, so an
// empty value is refused. A star also matches nothing at all: "KeyUsage*" covers "KeyUsage"
// itself. A new exact name or longer prefix has to stand above any shorter prefix that covers it,
// as the two special "ConfigLocal:" rows do.
const PlgAccessRule kPlgAccessSet[] = {
    {"ActiveSlot", 1, 2, 0, 0, false},
    {"ActiveToken", 1, 2, 0, 0, false},
    {"Algorithm", 1, 6, 0, 64, false},
    {"AllowExternalCert", 3, 1, 0, 0, false},
    {"AppendCert", 1, 1, 0, 0, false},
    {"Authentication", 2, 1, 0, 0, false},
    {"AuthorityKeyId", 1, 6, 0, 65536, false},
    {"Base64", 1, 1, 0, 0, false},
    {"BrowseInfo", 2, 6, 0, 256, false},
    {"Cache|*", 3, 4, 0, 16777216, false},
    {"Certificate", 1, 6, 0, 65536, false},
    {"CertificateLabel", 1, 6, 0, 64, false},
    {"CKA_*", 2, 6, 0, 65536, false},
    {"ClipboardText", 3, 0, 0, 65536, false},
    {"Command", 3, 6, 0, 256, false},
    {"Compact", 1, 1, 0, 0, false},
    {"ComponentConfig:*", 3, 6, 0, 256, false},
    {"Config:*", 3, 6, 0, 65536, false},
    // [Temp] holds MoverActive, which pauses every page: not for any page.
    {"ConfigLocal:Temp:*", 2, 6, 0, 65536, false},
    {"ConfigLocal:Reset:*", 2, 6, 0, 65536, false},
    {"ConfigLocal:*", 3, 6, 0, 256, false},
    {"ConfigGlobal:*", 3, 6, 0, 256, false},
    {"ConfirmPassword", 2, 6, 0, 64, false},
    {"Data", 1, 6, 0, 16777216, false},
    {"DataReturnName", 1, 6, 0, 64, false},
    {"DataURL", 1, 7, 0, 256, false},
    {"DataToBeSigned", 1, 6, 0, 16777216, false},
    {"Detached", 1, 1, 0, 0, false},
    // Only a page of the mode "all" may switch it off (CPlg).
    {"Dialog", 1, 1, 0, 0, false},
    {"Digested", 1, 1, 0, 0, false},
    {"Drive", 2, 6, 0, 1, false},
    {"EnumLimit", 1, 2, 0, 0, false},
    {"ExpectedVersion", 1, 5, 0, 16, false},
    {"Exportable", 1, 1, 0, 0, false},
    {"Extractable", 1, 1, 0, 0, false},
    {"FileCOM", 3, 6, 0, 256, false},
    {"FileDG1", 3, 6, 0, 256, false},
    {"FileDG2", 3, 6, 0, 256, false},
    {"FileName", 1, 6, 0, 256, false},
    {"FilePicture", 3, 6, 0, 256, false},
    {"FileSOD", 3, 6, 0, 256, false},
    {"FileType", 1, 6, 0, 16, false},
    {"GUI", 1, 6, 1, 16, false},
    {"height", 1, 2, 0, 0, false},
    {"id", 1, 6, 0, 64, false},
    {"ImportPassword", 1, 6, 0, 64, false},
    {"IncludeCaCert", 1, 1, 0, 0, false},
    {"IncludeHostInfo", 1, 1, 0, 0, false},
    {"IncludeRootCaCert", 1, 1, 0, 0, false},
    {"Information", 1, 6, 0, 256, false},
    {"InvokeThread", 2, 1, 0, 0, false},
    {"InvokeWait", 2, 2, 0, 0, false},
    {"Issuers", 1, 6, 0, 256, false},
    {"IV", 1, 4, 0, 64, false},
    {"Key", 1, 3, 0, 65536, false},
    {"KeyCurve*", 1, 5, 0, 64, false},
    {"KeyId*", 1, 6, 0, 65536, false},
    {"KeyLabel*", 1, 6, 0, 64, false},
    {"KeyReuse*", 1, 1, 0, 0, false},
    {"KeySize*", 1, 2, 0, 0, false},
    {"KeyUsage*", 1, 2, 0, 0, false},
    {"Label", 1, 6, 0, 64, false},
    {"Link", 1, 6, 0, 256, false},
    {"Location", 1, 6, 0, 256, false},
    {"MaxResponse", 1, 2, 0, 0, false},
    {"MIME", 1, 1, 0, 0, false},
    {"MoreData", 1, 6, 1, 16777216, false},
    {"MoreDataToBeSigned", 1, 6, 1, 16777216, false},
    {"Name", 1, 6, 0, 64, false},
    {"NewPassword", 2, 6, 0, 64, false},
    {"OneTimePassword", 1, 6, 0, 64, false},
    {"Other", 3, 1, 0, 0, false},
    {"Password", 2, 6, 0, 64, false},
    {"PasswordMaxLen", 1, 2, 0, 0, false},
    {"PasswordMinLen", 1, 2, 0, 0, false},
    {"PasswordType", 2, 6, 0, 8, false},
    {"Path", 2, 6, 0, 256, false},
    {"PinPad", 2, 6, 0, 256, false},
    {"PostURL", 1, 7, 0, 256, false},
    {"PrivateData", 1, 6, 0, 256, false},
    {"PrivateData|*", 1, 6, 0, 256, false},
    {"Progress", 2, 6, 0, 256, false},
    {"Profile", 1, 6, 0, 256, false},
    {"PubKey*", 1, 6, 0, 256, false},
    {"PublicData", 1, 6, 0, 256, false},
    {"PublicData|*", 1, 6, 0, 256, false},
    {"Quick", 2, 1, 0, 0, false},
    {"Raw", 1, 1, 0, 0, false},
    {"Remove", 1, 1, 0, 0, false},
    {"RenewMode", 1, 2, 0, 256, false},
    {"RequestInfo*", 1, 6, 0, 256, false},
    {"RequestType", 1, 6, 0, 256, false},
    {"Seed", 1, 6, 0, 65536, false},
    {"Server", 1, 6, 0, 65536, false},
    {"Signature", 2, 4, 256, 16777216, false},
    {"SignReturnName", 1, 6, 0, 64, false},
    {"Size", 2, 2, 0, 0, false},
    {"SRC", 1, 6, 0, 256, false},
    {"Subject", 1, 6, 0, 256, false},
    {"SubjectAltName", 1, 6, 0, 256, false},
    {"Subjects", 1, 6, 0, 256, false},
    {"Template", 1, 6, 0, 64, false},
    {"Test", 1, 6, 0, 256, false},
    {"Text", 1, 6, 0, 256, false},
    {"Time", 1, 1, 0, 0, false},
    {"Timeout", 1, 2, 0, 0, false},
    {"Title", 1, 6, 0, 256, false},
    {"TokenData", 1, 6, 0, 65536, false},
    {"TokenLabel", 1, 6, 0, 64, false},
    {"TraceInfo", 1, 6, 0, 256, false},
    {"Type", 1, 6, 0, 64, false},
    {"UnlockPassword", 2, 6, 0, 64, false},
    {"URLEncode", 1, 1, 0, 0, false},
    {"User", 1, 6, 0, 64, false},
    {"Value", 1, 6, 0, 65536, false},
    {"Version", 1, 5, 0, 16, false},
    {"VersionReturnName", 1, 6, 0, 64, false},
    {"WindowName", 1, 6, 0, 256, false},
    {"width", 1, 2, 0, 0, false},
    // Names the folder the PKCS#11 module is loaded from.
    {"WorkingDirectory", 3, 6, 0, 256, false},
    {nullptr, 0, 0, 0, 0, false},
};

// Counts the rows before the null pattern, which is not included. A null table counts as empty, so
// a merge without a built-in table works on the overrides alone.
size_t PlgAccessTableSize(const PlgAccessRule* table)
{
    size_t count = 0;
    while (table && table[count].pattern)
        ++count;
    return count;
}

// Meant for tables made by PlgMergeAccessTable only: the built-in arrays are constants and were
// not allocated. Null is accepted, which lets CPlg free a set of tables that was never loaded or
// only partly built.
void PlgFreeAccessTable(PlgAccessRule* table)
{
    if (!table)
        return;
    // The loop needs the null row to know where to stop. Patterns copied from a built-in row point
    // at string literals, which must not be deleted; the owned mark tells them from the copies
    // made for overrides.
    for (PlgAccessRule* row = table; row->pattern; ++row)
        if (row->owned)
            delete[] row->pattern;
    delete[] table;
}

namespace
{

// One ';'-separated entry of an override text: [begin, end).
struct Entry
{
    // Points into the override text and owns nothing, so an entry lives no longer than that text.
    // No terminator follows the entry; the length alone ends it.
    const char* begin;
    size_t length;
};

// The entry at text, or an empty one at the end.
Entry NextEntry(const char* text)
{
    const char* end = std::strchr(text, ';');
    // Without a further ';' the rest of the text is the entry, so "a,1;b,2" gives "a,1" first and
    // "b,2" when called again behind the separator.
    return {text, end ? static_cast<size_t>(end - text) : std::strlen(text)};
}

// Field n (from 0) of an entry, ','-separated; empty when missing.
Entry Field(const Entry& entry, int n)
{
    // Steps over n commas and returns what stands before the next one. For "Foo,1,6,0,64", field 0
    // is "Foo" and field 4 is "64". The searches are limited to the entry's own length, so they
    // cannot run on into the entry behind the ';'.
    const char* p = entry.begin;
    const char* const end = entry.begin + entry.length;
    for (; n > 0; --n)
    {
        const void* comma = std::memchr(p, ',', static_cast<size_t>(end - p));
        // A missing field still gets a valid pointer, with length 0, so a caller may copy from it
        // without a test.
        if (!comma)
            return {end, 0};
        p = static_cast<const char*>(comma) + 1;
    }
    const void* comma = std::memchr(p, ',', static_cast<size_t>(end - p));
    return {p, static_cast<size_t>((comma ? static_cast<const char*>(comma) : end) - p)};
}

// The caller must have checked that the entry is no longer than kPlgAccessEntryMax, as the field
// is copied into a buffer of that size. The zeroed buffer supplies the terminator that StrToInt
// needs and the entry lacks.
uint32_t FieldNumber(const Entry& entry, int n)
{
    const Entry field = Field(entry, n);
    char text[kPlgAccessEntryMax + 1] = {};
    std::memcpy(text, field.begin, field.length);
    return static_cast<uint32_t>(StrToInt(text));
}

} // namespace

// Builds a new table from the built-in rows and the entries "pattern,level,type,minimum,maximum",
// separated by ';'. For the method table, "View,2;Foo,1" changes the row "View" where it stands
// and adds "Foo" behind the built-in rows. An added row is therefore shadowed by any built-in
// prefix that covers it: "CryptFoo" would sit behind "Crypt*" and never be reached, so such a
// prefix has to be overridden by its own pattern. The caller owns the result and frees it with
// PlgFreeAccessTable; null means no memory.
PlgAccessRule* PlgMergeAccessTable(const char* override, const PlgAccessRule* builtIn)
{
    if (!override)
        override = "";
    // A first pass only counts, so that the table can be allocated once at its full size.
    size_t entries = 0;
    for (const char* p = override;;)
    {
        const Entry entry = NextEntry(p);
        // An empty entry ends the list, which makes a closing ';' harmless. It also means that in
        // "a,1;;b,1" only the first entry is used.
        if (entry.length == 0)
            break;
        ++entries;
        p += entry.length;
        if (*p != ';')
            break;
        ++p;
    }
    const size_t rows = PlgAccessTableSize(builtIn);
    // Room for the case in which every entry adds a row, plus the null row at the end.
    PlgAccessRule* table = new (std::nothrow) PlgAccessRule[rows + entries + 1];
    if (!table)
        return nullptr;
    for (size_t i = 0; i < rows; ++i)
    {
        // Copies the pattern's pointer, not its text, so the row must not count as the owner.
        table[i] = builtIn[i];
        table[i].owned = false;
    }
    // From here on the table is closed by a null row after each step, so it can be searched or
    // freed at any point.
    table[rows] = PlgAccessRule{nullptr, 0, 0, 0, 0, false};
    size_t used = rows;

    const char* p = override;
    for (size_t n = 0; n < entries; ++n)
    {
        const Entry entry = NextEntry(p);
        // Goes past the ';' as well. Behind the last entry this points beyond the terminator,
        // which is why the loop runs by the count from the first pass and not by looking at the
        // text.
        p += entry.length + 1;
        const Entry pattern = Field(entry, 0);
        // Entries and patterns that do not fit are left out whole: a cut
        // pattern would name other requests than the one written.
        if (pattern.length == 0 || entry.length > kPlgAccessEntryMax)
            continue;
        char name[kPlgAccessEntryMax + 1] = {};
        std::memcpy(name, pattern.begin, pattern.length);
        PlgAccessRule* row = nullptr;
        // Compares the patterns as text, star included: the entry "Config:*" finds the row
        // "Config:*", while "Config:x" finds none and becomes a row of its own. Rows added by
        // earlier entries are searched too, so of two entries with the same pattern the later one
        // wins.
        for (size_t i = 0; i < used && !row; ++i)
            if (StrCompareNoCase(table[i].pattern, name) == 0)
                row = &table[i];
        if (!row)
        {
            // The row needs its own copy, because the name buffer ends with this pass of the loop
            // and the override text belongs to the caller. When memory is short, only this entry
            // is dropped and the rest still counts.
            char* copy = new (std::nothrow) char[pattern.length + 1];
            if (!copy)
                continue;
            std::memcpy(copy, name, pattern.length + 1);
            // The new row takes the place of the null row, and the line below it writes the next
            // one. With 10 built-in rows and 2 entries the table has 13 places, so the last null
            // row lands at index 12 at most.
            row = &table[used++];
            *row = PlgAccessRule{copy, 0, 0, 0, 0, true};
            table[used] = PlgAccessRule{nullptr, 0, 0, 0, 0, false};
        }
        // All four numbers are replaced, in an existing row too. An entry that gives only a level
        // does not keep the old value check: its missing fields are read as empty text. A level
        // that is none of the named ones ends in the last branch of CPlg::IsAccessAllowed, which
        // asks for the mode "all".
        row->level = FieldNumber(entry, 1);
        row->setType = FieldNumber(entry, 2);
        row->minimum = FieldNumber(entry, 3);
        row->maximum = FieldNumber(entry, 4);
    }
    return table;
}
