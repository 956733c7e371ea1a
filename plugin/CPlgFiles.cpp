// The engine's files, messages, export and upgrade: the file and folder
// dialogs that feed the signer's input and output, viewing a file or the
// current data, the configured link actions, message boxes, the export of
// the current certificate or soft token, and the check and start of an
// upgrade package that the page hands over as data.
//
// What a page may name is kept narrow: "Export" writes only to the file
// this engine's save dialog returned (unless the caller is the host itself
// or a page of the mode "all"); "View" writes the data into the user's
// private folder, never the shared temporary one, under a type of letters
// and digits; "UpgradeStart" writes the package owner-only into the update
// folder and starts it only after its checksum and signature held.
#include "plugin/CPlg.h"

#include "client/TokenHelpers.h"
#include "client/update/UpdateDescription.h"
#include "client/update/UpdatePaths.h"
#include "der/asn1/Der.h"
#include "der/x509/CCertificate.h"
#include "dialogs/DlgLinksAction.h"
#include "dialogs/DlgLowFolder.h"
#include "dialogs/MessageBox.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/Expand.h"
#include "foundation/helper/FileServices.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/PrivateFolder.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Programs.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{

// The result of a refused or failed method in this file, 0 being success. View and InvokeAction
// return 0 even where they did nothing, so their callers learn nothing from the result.
constexpr int kFailed = 6;
// Includes the terminating zero: a path proposed to the file dialog is cut to 259 characters.
constexpr size_t kPathRoom = 260;

// Field n of the ';'-separated dialog settings, cut to room - 1 characters.
std::string SettingField(const std::string& settings, int n, size_t room)
{
    // Steps over n separators. For "a;b;c" and n = 1 the first ';' is at 1, so start becomes 2,
    // end is 3 and the field is "b". Too few separators give an empty field, which callers can't
    // tell from one left empty.
    size_t start = 0;
    for (int i = 0; i < n; ++i)
    {
        start = settings.find(';', start);
        if (start == std::string::npos)
            return std::string();
        ++start;
    }
    const size_t end = settings.find(';', start);
    std::string field = settings.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The room counts a terminating zero, so a room of 16 keeps 15 characters.
    if (field.size() >= room)
        field.resize(room - 1);
    return field;
}

// The extension of a path from its last '.', dot included; empty without.
std::string Extension(const std::string& path)
{
    // A dot in a folder name doesn't count: "/a.b/file" has its dot at 2 and its last slash at 4,
    // so there is no extension, while "/a/file.cer" gives ".cer".
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::string();
    return path.substr(dot);
}

bool IsLettersAndDigits(const std::string& text)
{
    // The cast matters: isalnum is undefined for a negative char, which bytes above 0x7F can be.
    // Empty text is refused as well.
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    return !text.empty();
}

// The text written to the file as it is; false (and nothing left) when it
// could not be written whole.
bool WriteText(const std::string& path, const std::string& text)
{
    return HelperWriteFile(text.data(), text.size(), path.c_str()) != 0;
}

} // namespace

// ---- Properties ---------------------------------------------------------------------

void CPlg::SetDialogSettings(const char*, const char* value)
{
    // Four fields, read by BrowseFile in this order: name, filter, extension, initial path. The
    // value must not be null.
    m_dialogSettings = value;
}

// Shares m_path with the dialogs: the next BrowseFile clears what is set here.
void CPlg::SetCommandPath(const char*, const char* value)
{
    m_path = value;
}

bool CPlg::GetPathProperty(const char*, std::string& text)
{
    if (m_path.empty())
        return false;
    text = m_path;
    return true;
}

// Any argument other than "Title" and "Text" lands on the link flag, and a value outside the three
// accepted words switches it off. The settings hold for one message, since ShowMessage clears
// them.
void CPlg::SetMessageProperty(const char* argument, const char* value)
{
    if (StrCompareNoCase(argument, "Title") == 0)
        m_messageTitle = value;
    else if (StrCompareNoCase(argument, "Text") == 0)
        m_messageText = value;
    else
        m_messageLink = std::strcmp(value, "1") == 0 || StrCompareNoCase(value, "true") == 0 ||
                        StrCompareNoCase(value, "yes") == 0;
}

// Reads the record that InvokeUpgradeCheck filled. A known name returns true even when its field
// is empty; false means that the name itself is unknown.
bool CPlg::GetUpgradeInfoProperty(const char* argument, std::string& text)
{
    const UpdateInfo& info = *m_upgradeInfo;
    const struct
    {
        const char* name;
        const char* value;
    } fields[] = {{"ID", info.Id},
                  {"Mode", info.Mode},
                  {"Version", info.Version},
                  {"Package", info.Package},
                  {"Title", info.InfoTitle},
                  {"SubTitle", info.InfoSubTitle},
                  {"Text", info.InfoText},
                  {"Image", info.InfoImage},
                  {"Button", info.InfoButton},
                  {"FileName", info.FileName},
                  {"URL", info.DownloadUrl}};
    for (const auto& field : fields)
        if (StrCompareNoCase(argument, field.name) == 0)
        {
            text = field.value;
            return true;
        }
    return false;
}

// ---- Methods ------------------------------------------------------------------------

int CPlg::InvokeBrowseFile(const char* argument)
{
    // A name that is neither "BrowseFolder" nor "OpenFile" gets the save dialog.
    if (StrCompareNoCase(argument, "BrowseFolder") == 0)
        return BrowseFile(true, false);
    return BrowseFile(false, StrCompareNoCase(argument, "OpenFile") == 0);
}

// The choice is handed back through m_path. It is cleared first, so that a cancelled dialog can't
// pass off an earlier path as the new choice.
int CPlg::BrowseFile(bool folder, bool open)
{
    m_path.clear();
    if (m_dialogSettings.empty())
        return kFailed;
    const std::string name = SettingField(m_dialogSettings, 0, 256);
    const std::string filter = SettingField(m_dialogSettings, 1, 256);
    const std::string extension = SettingField(m_dialogSettings, 2, 16);
    const std::string initial = SettingField(m_dialogSettings, 3, 256);
    void* owner = reinterpret_cast<void*>(m_parent);
    char chosen[kPathRoom] = {};
    if (folder)
    {
        if (HelperBrowseForFolder(owner, initial.c_str(), chosen) && chosen[0])
        {
            TraceWrite("Plg - Folder: '%s'", chosen);
            m_path = chosen;
        }
    }
    else
    {
        // The buffer is both the proposal and the answer: the current location goes in if there is
        // one, else the fourth settings field, and the chosen path comes out.
        std::snprintf(chosen, sizeof chosen, "%s",
                      !m_location.empty() ? m_location.c_str() : initial.c_str());
        if (HelperFileDialog(owner, name.c_str(), open, filter.c_str(), extension.c_str(), chosen) &&
            chosen[0])
        {
            TraceWrite("Plg - File: '%s'", chosen);
            // Every part receives the chosen file as "FileName".
            CPlgObject::SetProperty("FileName", chosen);
            // Each qualified call runs that base's own SetProperty without virtual dispatch. The
            // name has to be set before LoadData or SaveData, as neither is handed the path.
            CPlgSigner::SetProperty("FileName", chosen);
            CPlgRegUtil::SetProperty("FileName", chosen);
            CPlgCrypt::SetProperty("FileName", chosen);
            m_path = chosen;
            if (open)
                LoadData(true);
            else
            {
                // The one file a page that may not name local files may
                // export to.
                m_savedFile = chosen;
                // The remembered name is set whether or not saving succeeds. Cancelled, folder and
                // open dialogs leave it alone, so Export accepts it until another save dialog
                // returns a file.
                SaveData(true);
            }
        }
    }
    // Tells whether a path was chosen; the outcome of LoadData or SaveData doesn't enter.
    return m_path.empty() ? kFailed : 0;
}

int CPlg::InvokeView(const char*)
{
    return View();
}

int CPlg::View()
{
    void* owner = reinterpret_cast<void*>(m_parent);
    // A named location wins over data held in m_input and is shown where it lies, without a copy.
    if (!m_location.empty())
    {
        HelperViewFile(owner, m_location.c_str(), false, true);
        return 0;
    }
    if (m_fileType.empty() || m_input.empty() || m_fileType.size() > 16)
        return 0;
    // The type becomes the end of the path below, where a '/' would move the file out of the
    // folder: "pdf" passes, "../x" is refused.
    if (!IsLettersAndDigits(m_fileType))
    {
        TraceWrite("Plg - File type refused: '%s'", m_fileType.c_str());
        return 0;
    }
    char folder[kPathRoom] = {};
    if (!DlgGetLowFolder(folder, sizeof folder))
        return 0;
    // No separator is put between folder and name, so the folder has to end in '/'. The name
    // depends on the type alone: a second view of the same type writes to the same path.
    const std::string path = std::string(folder) + "~" + ProductIdentityPrefix() + "_plg." + m_fileType;
    if (!HelperWriteOwnerOnlyFile(path, m_input.data(), m_input.size()))
        return 0;
    HelperViewFile(owner, path.c_str(), false, true);
    return 0;
}

int CPlg::InvokeAction(const char*)
{
    if (m_fileName.empty())
        return 0;
    // Room for 40 characters and the terminating zero. The pointer below refers into this array,
    // so the array must outlive the call; the pointer stays null without a certificate or when its
    // thumbprint can't be made.
    char thumbprint[41] = {};
    const char* certificate = nullptr;
    if (m_certificate && m_certificate->cert.GetThumbprintText(thumbprint, sizeof thumbprint) == kDerOk)
        certificate = thumbprint;
    DlgLinksAction(m_fileName.c_str(), m_parent, static_cast<uint32_t>(m_slotId), certificate, nullptr,
                   nullptr);
    return 0;
}

int CPlg::InvokeShowMessage(const char*)
{
    return ShowMessage();
}

int CPlg::ShowMessage()
{
    // Must come before the title is chosen: an unset type becomes 64 and so gets title 1007. The
    // comparisons take the whole value, so a type of 65 matches none and the title stays empty.
    if (m_messageType == 0)
        m_messageType = 64;
    std::string title = m_messageTitle;
    if (title.empty())
    {
        uintptr_t id = 0;
        if (m_messageType == 16 || m_messageType == 48)
            id = 1005;
        else if (m_messageType == 32)
            id = 1006;
        else if (m_messageType == 64)
            id = 1007;
        char text[LANGUAGE_TITLE_SIZE] = {};
        if (id && LanguageGetTitle(id, text))
            title = text;
    }
    // The result when there is no text, in which case no box is shown.
    int result = 2;
    if (!m_messageText.empty())
        result = MessageBoxShow(m_parent, m_messageText.c_str(), title.c_str(), m_messageType, m_messageLink);
    // Each message starts from defaults: without this, the next one would inherit this title,
    // text, type and link flag. It happens even when no box was shown.
    m_messageTitle.clear();
    m_messageText.clear();
    m_messageType = 0;
    m_messageLink = false;
    return result;
}

int CPlg::InvokeExport(const char*)
{
    return Export();
}

int CPlg::Export()
{
    const std::string& target = m_location;
    const std::string extension = Extension(target);
    // A lone "." is no extension, hence at least two characters.
    if (target.empty() || extension.size() < 2)
        return kFailed;
    // A page names any file with "FileName": it exports only to the file
    // the user chose in this engine's save dialog.
    if (!MayNameLocalFiles() && target != m_savedFile)
    {
        TraceWrite("Plg - Export target not chosen by the user: '%s'", target.c_str());
        return kFailed;
    }
    // Only ".tkn" with an active slot from 100 up goes on to the soft token below. All else takes
    // this branch, which accepts only ".cer": "x.tkn" with slot 3 enters here and fails.
    if (StrCompareNoCase(extension.c_str(), ".tkn") != 0 || m_activeSlot < 100)
    {
        const uint8_t* der = nullptr;
        uint64_t length = 0;
        if (StrCompareNoCase(extension.c_str(), ".cer") != 0 || !m_certificate ||
            !m_certificate->GetEncoding(&der, &length) || !der || length == 0)
            return kFailed;
        std::unique_ptr<char, decltype(&std::free)> text(Base64EncodeToString(der, length), &std::free);
        return text && WriteText(target, text.get()) ? 0 : kFailed;
    }
    char tokenFile[kPathRoom] = {};
    // Only the token file is asked for, the other outputs being null. The zeroed buffer stands in
    // for the result code: an empty name means there is no file to export.
    HelperPkcs11GetTokenDisplay(m_activeSlot, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, tokenFile,
                                sizeof tokenFile, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Exporting onto the token's own file would replace the token with its Base64 text.
    if (!tokenFile[0] || StrCompareNoCase(tokenFile, target.c_str()) == 0)
        return kFailed;
    char* bytes = nullptr;
    const size_t length = HelperReadFile(&bytes, tokenFile);
    // Takes ownership before the check, so the buffer is freed on each return, also for a length
    // of 0.
    std::unique_ptr<char, decltype(&std::free)> hold(bytes, &std::free);
    if (!bytes || length == 0)
        return kFailed;
    std::unique_ptr<char, decltype(&std::free)> text(Base64EncodeToString(bytes, length), &std::free);
    return text && WriteText(target, text.get()) ? 0 : kFailed;
}

int CPlg::InvokeUpgradeCheck(const char*)
{
    std::memset(m_upgradeInfo.get(), 0, sizeof(UpdateInfo));
    if (m_input.size() <= 1)
        return kFailed;
    if (UpdateVerifyXml(reinterpret_cast<const char*>(m_input.data()), m_input.size(), m_upgradeInfo.get()))
        return 0;
    // A failed check may have filled part of the record. Zeroed, it also blocks
    // InvokeUpgradeStart: with FileSize 0, empty input is refused as empty and other input for its
    // size.
    std::memset(m_upgradeInfo.get(), 0, sizeof(UpdateInfo));
    return kFailed;
}

int CPlg::InvokeUpgradeStart(const char*)
{
    // Needs a successful InvokeUpgradeCheck before it. Both read m_input: the description for the
    // check, then the package itself, which the caller has to put there in between.
    UpdateInfo& info = *m_upgradeInfo;
    char path[kUpdatePathSize] = {};
    if (!UpdateGetPackagePath(&info, path) || m_input.empty() || m_input.size() != info.FileSize)
        return kFailed;
    // Owner-only, created afresh: nothing planted at the name is followed.
    if (!HelperWriteOwnerOnlyFile(path, m_input.data(), m_input.size()))
        return kFailed;
    // Checks the file as it lies on disk, which is what gets started, not the bytes in memory. A
    // file that fails is removed.
    if (!UpdateVerifyPackageFile(info.FileChecksum, info.DigestMechanism, path))
    {
        HelperRemoveFile(path);
        return kFailed;
    }
    int result = kFailed;
    std::string program = path;
    // Stays false for a plain package, which is started as it is, and for one that failed to
    // expand, which is not started. The cleanup reads it to know whether two files exist.
    bool expanded = false;
    const std::string extension = Extension(program);
    const bool compressed =
        extension == ".cab" || extension == ".zip" || extension == ".z" || extension == ".gz";
    if (compressed)
    {
        uint64_t size = 0;
        expanded = ExpandFile(path, &size);
        if (expanded)
        {
            TraceWrite("Plg - Decompressed %u bytes", static_cast<unsigned>(size));
            // The expanded file is expected beside the package, under its name less the extension:
            // "setup.run.gz" becomes "setup.run".
            program.resize(program.size() - extension.size());
        }
    }
    // The program runs for its owner alone.
    if ((!compressed || expanded) && ::chmod(program.c_str(), 0700) == 0)
    {
        const std::string parameters = std::string("/v ") + info.Version;
        if (HelperStartApplication(nullptr, program.c_str(), parameters.c_str(), 60, true, false))
        {
            std::string installed;
            ConfigReadGlobalValue("Install", "Version", installed);
            if (installed.size() > 9)
                installed.resize(9);
            // The version read back decides only which trace line is written; a started program
            // counts as success either way.
            if (installed != info.Version)
                TraceWrite("Plg - Bad version after upgrade (expected %s)", info.Version);
            else
                TraceWrite("Plg - Upgraded to version %s", info.Version);
            result = 0;
        }
    }
    // Runs after a failed start too. Without the reset flag the files stay. After expansion both
    // the program and the package go; otherwise they are the same file and one removal is enough.
    char mode[32] = {};
    uint32_t flags = 0;
    if (UpdateGetMode(&info, mode, sizeof mode) && UpdateParseMode(mode, nullptr, nullptr, nullptr, &flags) &&
        (flags & kUpdateModeResetDownloaded))
    {
        TraceWrite("Update - Reset downloaded at startup");
        HelperRemoveFile(program.c_str());
        if (expanded)
            HelperRemoveFile(path);
    }
    return result;
}
