// CryptoKi's slots that need no reader: the registered soft-token files, the
// soft tokens of every user for a process running as SYSTEM, the loaded
// provider tokens, and the checks that notice added, changed and removed
// soft-token files.
#include "pkcs11/frontend/CryptoKi.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigLocations.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/SoftTokenPosition.h"
#include "foundation/helper/TextList.h"
#include "foundation/helper/UserNames.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/StringUtil.h"
#include "pkcs11/frontend/ModuleHelpers.h"
#include "pkcs11/frontend/Pkcs11SettingRows.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/tokens/CTokenCNG.h"
#include "pkcs11/tokens/CTokenVSC.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace
{

// Most positions of a soft-token section and most "LoadedToken" keys.
constexpr int kMaxPositions = 100;
// Longest "LoadedToken" value, terminator included.
constexpr size_t kLoadedValueSize = 2600;
// Ids of the loaded tokens: 97, 98, 99.
constexpr CK_SLOT_ID kFirstLoadedId = 97;
// Soft-token file checks look at the ids 100 to 199.
constexpr CK_SLOT_ID kLastCheckedSoftId = 199;
// The text serves twice: InsertLoadedTokens numbers it for tokens without a usable description of
// their own, and CheckSoftTokens compares slot descriptions with it to leave the session token out
// of its count. Changing it changes both.
constexpr char kSessionDescription[] = "Virtual Slot";

// Fills a fixed-size PKCS#11 text field, which is padded with blanks and has no terminator. Longer
// text is cut at size; "Virtual Slot 97" in a 64-byte field gives 15 characters and 49 blanks.
void CopyPadded(CK_UTF8CHAR* field, size_t size, const char* text)
{
    std::memset(field, ' ', size);
    const size_t length = std::strlen(text);
    std::memcpy(field, text, length < size ? length : size);
}

// The flags number after the last ',' of a "LoadedToken" value: decimal, or
// hexadecimal after "0x".
CK_ULONG ParseLoadedFlags(const char* text)
{
    while (*text == ' ')
        ++text;
    // The prefix is skipped by hand, so "0x81" is read as "81" in base 16 and gives 129. Text
    // without digits gives 0.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return std::strtoul(text + 2, nullptr, 16);
    // The explicit base 10 keeps a leading zero from meaning octal: "010" is 10.
    return std::strtoul(text, nullptr, 10);
}

} // namespace

// ---- Registered soft-token files ----------------------------------------------------

CK_RV CryptoKi::InsertSoftTokens(CConfig* config, bool signal)
{
    // InsertSystemSoftTokens calls this method with the same lock already held, so the lock has to
    // allow its owning thread to enter again.
    CriticalHold hold(Lock());
    TraceWrite("CryptoKi - Insert soft tokens ...");
    CK_RV rv = CKR_OK;
    if (config && config->IsOpen())
    {
        CConfig& positions = *config;
        char path[kHelperMaxPath];
        // Positions are read from 1 upwards and the first one that cannot be read ends the list,
        // so entries behind a gap are not reached.
        for (int position = 1;
             position <= kMaxPositions && HelperGetSoftTokenPosition(positions, position, path, sizeof path);
             ++position)
        {
            // A file that already has a slot is passed over, which lets the method run again over
            // the same configuration without doubling slots.
            if (FindSoftTokenFile(path))
                continue;
            CK_SLOT_ID id = 0;
            // A file that fails does not stop the ones after it; rv is simply replaced by the next
            // insertion's result.
            rv = InsertSoftToken(path, config, &id);
            if (rv == CKR_OK && id != 0 && signal)
                SignalSlotEvent(id, true);
        }
    }
    // This runs even when config is null or not open, and after the registered files. No id is
    // asked for, so no slot event is signalled for this token.
    if (m_settings.softTokenDefault)
        rv = InsertSoftToken("", config, nullptr);
    TraceWrite("CryptoKi - Insert soft tokens ... done");
    return rv;
}

// Does nothing unless the setting is on and the session's user name is exactly "SYSTEM", compared
// with case. It then opens the configuration file in each enumerated folder and hands it to
// InsertSoftTokens. Problems are traced at most; the answer is CKR_OK in every case.
CK_RV CryptoKi::InsertSystemSoftTokens(CConfig*)
{
    char user[100];
    if (!m_settings.systemUseAll || !HelperGetSessionUserName(user, sizeof user) ||
        std::strcmp(user, "SYSTEM") != 0)
        return CKR_OK;
    CriticalHold hold(Lock());
    TraceWrite("CryptoKi - Insert system soft tokens ...");
    // Declared outside the try block so that the list is still freed after an exception.
    char** folders = nullptr;
    EnumerateSystemTokenFiles(&folders);
    try
    {
        const std::string fileName = HelperConfigFileName();
        for (char** folder = folders; folder && *folder; ++folder)
        {
            CConfig userConfig;
            // Folder and file name are joined as they are, so one of the two has to bring the path
            // separator.
            const std::string path = std::string(*folder) + fileName;
            // A folder whose configuration does not open is skipped. Slots added here raise no
            // insertion events, because signal is false.
            if (userConfig.Open(0, path.c_str()) == CKR_OK)
                InsertSoftTokens(&userConfig, false);
        }
    }
    catch (...)
    {
        TraceWrite("CryptoKi - Exception");
    }
    StrListFree(&folders);
    TraceWrite("CryptoKi - Insert system soft tokens ... done");
    return CKR_OK;
}

// ---- Loaded provider tokens -----------------------------------------------------------

CK_RV CryptoKi::InsertLoadedTokens(CConfig* config)
{
    CriticalHold hold(Lock());
    TraceWrite("CryptoKi - Insert loaded tokens ...");
    // If this allocation fails, the loop condition below is false from the start and the method
    // returns CKR_OK without adding a token.
    std::unique_ptr<char[]> value(new (std::nothrow) char[kLoadedValueSize]);
    if (!value)
        TraceWrite("CryptoKi - Out of memory");
    // Tokens attempted so far: each entry's ids follow those of the
    // entries before it, whether their tokens opened or not.
    CK_SLOT_ID attempted = 0;
    // Keys run "1", "2", "3" and so on until one is missing or empty, or until the slot table has
    // no free position.
    for (int key = 1; value && config && key <= kMaxPositions && FreePosition() >= 0; ++key)
    {
        if (config->GetString(pkcs11_settings::kLoadedTokenSection, std::to_string(key).c_str(), value.get(),
                              kLoadedValueSize, false) != CKR_OK ||
            !value[0])
            break;
        // So short a value is passed over without ending the list, and it uses up no slot ids.
        if (std::strlen(value.get()) <= 4)
            continue;
        CK_ULONG flags = 0;
        // Only the last comma separates the flags, so a definition may contain commas itself.
        // "prov,a,0x81" becomes the definition "prov,a" with flags 129: bit 0x80 selects CTokenCNG
        // and bit 1 asks for two tokens. Without a comma the flags stay 0, meaning one CTokenCSP.
        if (char* comma = std::strrchr(value.get(), ','))
        {
            flags = ParseLoadedFlags(comma + 1);
            *comma = 0;
        }
        const char* providerDefinition = value.get();
        const bool minidriver = (flags & 0x80) != 0;
        const CK_SLOT_ID tokens = (flags & 1) ? 2 : 1;
        for (CK_SLOT_ID second = 0; second < tokens; ++second)
        {
            // Looked up anew for each token, since the one before may have taken the last free
            // position.
            const int position = FreePosition();
            if (position < 0)
                break;
            // With a first entry of two tokens and a second of one, the ids are 97, 98 and 99. The
            // third token keeps 99 even if 97 failed to open, so a broken provider does not shift
            // the ids of the others.
            const CK_SLOT_ID id = kFirstLoadedId + attempted + second;
            // Ids from kFirstSoftId on belong to soft tokens, so a loaded token that would reach
            // them gets no slot.
            if (id >= kFirstSoftId)
            {
                TraceWrite("CryptoKi - SlotID %u not available", static_cast<unsigned>(id));
                continue;
            }
            CK_SLOT_INFO info{};
            char description[80];
            std::snprintf(description, sizeof description, "%s %u", kSessionDescription,
                          static_cast<unsigned>(id));
            std::memcpy(info.manufacturerID, m_info.manufacturerID, sizeof info.manufacturerID);
            info.flags = CKF_TOKEN_PRESENT | (minidriver ? CKF_HW_SLOT : 0);
            info.hardwareVersion = m_info.libraryVersion;
            info.firmwareVersion = m_info.libraryVersion;

            const char* configName = config->GetPath();
            // Both kinds are held, and deleted on failure, through a CTokenCSP pointer, which
            // requires a virtual destructor there.
            CTokenCSP* token = minidriver ? new (std::nothrow) CTokenCNG(configName)
                                          : new (std::nothrow) CTokenCSP(configName);
            auto* slot = new (std::nothrow) Slot();
            // Either allocation may have failed alone; deleting the null one has no effect.
            if (!token || !slot)
            {
                TraceWrite("CryptoKi - Out of memory");
                delete token;
                delete slot;
                continue;
            }
            if (token->Open(id, providerDefinition, flags) != CKR_OK)
            {
                TraceWrite("CryptoKi - Failed to initialize loaded token (%u)", static_cast<unsigned>(id));
                delete token;
                delete slot;
                continue;
            }
            // The token's own description is used only if it is shorter than the field; a missing
            // one, or one that fills the field or exceeds it, is replaced by the numbered text.
            const char* own = token->GetSlotDescription();
            CopyPadded(info.slotDescription, sizeof info.slotDescription,
                       own && std::strlen(own) < sizeof info.slotDescription ? own : description);
            // After a failure both objects are deleted here, so a slot that failed to initialize
            // must not free the token too.
            if (slot->Initialize(id, token, info) != CKR_OK)
            {
                TraceWrite("CryptoKi - Failed to initialize loaded slot");
                delete token;
                delete slot;
                continue;
            }
            TraceWrite("CryptoKi - Added slot %u", static_cast<unsigned>(id));
            // The slot enters the table only once token and slot are both ready, so the failure
            // paths above never have to take one out again.
            m_slots[position] = slot;
        }
        attempted += tokens;
    }
    TraceWrite("CryptoKi - Insert loaded tokens ... done");
    return CKR_OK;
}

// ---- Soft-token file checks ----------------------------------------------------------

bool CryptoKi::CheckSoftTokens()
{
    // Kept outside the locked block, because the decision is acted on after the lock has been
    // released.
    bool changed = false;
    {
        CriticalHold hold(Lock());
        if (!m_initialized.load())
            return false;
        auto checked = [](Slot* slot)
        { return slot->GetId() >= kFirstSoftId && slot->GetId() <= kLastCheckedSoftId; };

        char localPath[kHelperMaxPath];
        // Zero stands for a path or time that could not be obtained. It never counts as unchanged,
        // so such a call goes on to the full comparison.
        const uint32_t modified = ConfigGetLocalPath(localPath, sizeof localPath) == CKR_OK
                                      ? HelperGetFileModifiedTime(localPath)
                                      : 0;
        // With the configuration file untouched the list of registered files is the same, and it
        // is enough to ask the present tokens whether they changed.
        if (modified != 0 && modified == m_softConfigTime)
        {
            // The table is read up to its first empty entry, so slots have to lie without gaps.
            for (size_t i = 0; i < kMaxSlots && m_slots[i]; ++i)
                if (checked(m_slots[i]) && m_slots[i]->IsTokenPresent(false) &&
                    m_slots[i]->Token()->HasChanged())
                    changed = true;
        }
        else
        {
            // Stored before comparing, so the next call with the same file time takes the short
            // way above.
            m_softConfigTime = modified;
            CConfig local;
            if (local.OpenLocal(0, false) == CKR_OK)
            {
                CConfig& positions = local;
                char path[kHelperMaxPath];
                size_t registered = 0;
                for (int position = 1; position <= kMaxPositions &&
                                       HelperGetSoftTokenPosition(positions, position, path, sizeof path);
                     ++position)
                {
                    ++registered;
                    Slot* serving = FindSoftTokenFile(path);
                    // A registered file without a slot in the checked id range counts as newly
                    // added.
                    if (!serving || !checked(serving))
                    {
                        TraceWrite("CryptoKi - Soft token '%s' not loaded", path);
                        changed = true;
                    }
                }
                // Slots of files and local tokens; the session token is
                // not registered anywhere.
                size_t fileSlots = 0;
                for (size_t i = 0; i < kMaxSlots && m_slots[i]; ++i)
                {
                    Slot* slot = m_slots[i];
                    char description[65];
                    slot->GetDescription(description);
                    if (!checked(slot) ||
                        std::strncmp(description, kSessionDescription, sizeof kSessionDescription - 1) == 0)
                        continue;
                    // Together with the lookup above, a count is enough to find removals: four
                    // file slots against three registered files mean one is gone. If one file was
                    // exchanged for another the counts agree, but the new file has no slot and is
                    // noticed there.
                    ++fileSlots;
                    if (slot->IsTokenPresent(false) && slot->Token()->HasChanged())
                        changed = true;
                }
                if (registered < fileSlots)
                {
                    TraceWrite("CryptoKi - Soft token removed");
                    changed = true;
                }
            }
        }
    }
    // Called only after the block above has released its hold on the lock.
    if (changed)
        Reinitialize(0, true);
    return changed;
}

// Registers soft-token files that lie in the token folder but are missing from the local
// configuration. It changes the configuration only; slots are not touched here.
void CryptoKi::RepairSoftTokens()
{
    CriticalHold hold(Lock());
    CConfig local;
    if (local.OpenLocal(1, false) != CKR_OK)
        return;
    CConfig& positions = local;
    char folder[kHelperMaxPath];
    char extension[kHelperMaxPath];
    if (!HelperGetSoftTokenExtension(extension, sizeof extension) ||
        !HelperGetSoftTokenRoot(&positions, extension, folder, sizeof folder))
        return;
    char** files = nullptr;
    try
    {
        std::vector<std::string> registered;
        char path[kHelperMaxPath];
        // Ends at the first free position, where the next found file is written. With 1, 2 and 4
        // taken it stops at 3, and once 3 is written it moves on to 5.
        int position = 1;
        for (;
             position <= kMaxPositions && HelperGetSoftTokenPosition(positions, position, path, sizeof path);
             ++position)
            registered.emplace_back(path);

        bool added = false;
        HelperFindFiles(folder, (std::string("*") + extension).c_str(), &files);
        for (char** file = files; file && *file; ++file)
        {
            bool known = false;
            // Case is ignored, so a file registered in different spelling is not entered twice.
            for (const std::string& name : registered)
                known = known || StrCompareNoCase(name.c_str(), *file) == 0;
            if (known || !HelperFileExists(*file))
                continue;
            // A full list or a failed write ends the search, but files added before it are still
            // saved below.
            if (position > kMaxPositions || HelperSetSoftTokenPosition(positions, position, *file) != 0)
                break;
            TraceWrite("CryptoKi - Auto repair soft token '%s'", *file);
            // Remembered at once, so that a path found a second time is not registered again.
            registered.emplace_back(*file);
            added = true;
            // The next free position: one that was written may close a gap.
            while (position <= kMaxPositions &&
                   HelperGetSoftTokenPosition(positions, position, path, sizeof path))
                ++position;
        }
        // Nothing is written when no file was added. Close is tried only after Save has succeeded.
        if (added && (positions.Save() != CKR_OK || local.Close(true) != CKR_OK))
            TraceWrite("CryptoKi - Failed to save repaired soft tokens");
    }
    catch (...)
    {
        TraceWrite("CryptoKi - Exception");
    }
    StrListFree(&files);
}

// ---- Requests of C_Reinitialize --------------------------------------------------------

void CryptoKi::ServeSoftTokenRequests(const char* variable, bool add)
{
    // An unset variable and an empty one both mean that there is no request.
    const char* value = std::getenv(variable);
    if (!value || !*value)
        return;
    TraceWrite(add ? "CryptoKi - New soft token" : "CryptoKi - Delete soft token");
    try
    {
        // Values set through C_SetVariable are ';'-joined lists of names.
        const std::string names(value);
        size_t start = 0;
        // The bound includes the size itself, so a list ending in ';' yields one last empty name.
        // Empty names are skipped: "a;;b" serves "a" and "b". After the last name start is size +
        // 1, which ends the loop.
        while (start <= names.size())
        {
            size_t end = names.find(';', start);
            if (end == std::string::npos)
                end = names.size();
            // A name that fails is traced and the remaining ones are still served.
            const std::string name = names.substr(start, end - start);
            if (!name.empty() &&
                (add ? CToken::AddSoftToken(name.c_str()) : CToken::DeleteSoftToken(name.c_str())) != CKR_OK)
                TraceWrite(add ? "CryptoKi - Failed to add new soft token"
                               : "CryptoKi - Failed to add delete soft token");
            start = end + 1;
        }
    }
    catch (...)
    {
        TraceWrite("CryptoKi - Exception");
    }
    // A request is served once: left set, a later C_Reinitialize (or soft
    // token check) would serve it again, bringing a deleted token back or
    // deleting one registered anew.
    unsetenv(variable);
}
