/*
 * Shows message boxes and returns the button pressed. The wrappers for warnings, questions and
 * information pick icon, caption and link and end in MessageBoxShow, which prepares the text,
 * tries the information-link box and falls back to the native one. MessageBoxPrepareText adds the
 * link that MessageBoxLinkOfType reads from the settings; a process of a system account gets none.
 * The check for such an account can be replaced through one shared atomic pointer. Error codes are
 * mapped to string ids separately, by table.
 */
#include "dialogs/MessageBox.h"

#include "dialogs/CDlgInfoLink.h"
#include "dialogs/DialogSettingRows.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/Programs.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

namespace
{

// Captions.
constexpr uint32_t kCaptionError = 1005;
constexpr uint32_t kCaptionQuestion = 1006;
constexpr uint32_t kCaptionMessage = 1007;
// The help texts, which get the help link.
constexpr uint32_t kFirstHelpText = 2300;
constexpr uint32_t kLastHelpText = 2399;

// Null selects DefaultSystemAccountCheck.
std::atomic<bool (*)()> g_systemCheck{nullptr};

bool DefaultSystemAccountCheck()
{
    return geteuid() == 0 || HelperIsSystemUser(nullptr, 0);
}

// A caption of a string: with an owner the text alone, else the title form
// (the text, " - " and the product name).
std::string Caption(UiWindow parent, uint32_t stringId)
{
    char text[LANGUAGE_TITLE_SIZE] = "";
    if (parent)
        LanguageGetString(stringId, text, sizeof text);
    else
        LanguageGetTitle(stringId, text);
    return text;
}

std::string StringOf(uint32_t stringId)
{
    char text[1024] = "";
    LanguageGetString(stringId, text, sizeof text);
    return text;
}

// Newlines that are not part of a pair become blanks.
std::string JoinLines(const char* text)
{
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i)
    {
        if (out[i] != '\n')
            continue;
        const bool before = i > 0 && text[i - 1] == '\n';
        // At the last character text[i + 1] is the terminating NUL, so the read stays inside the
        // text. "a\nb\n\nc" becomes "a b\n\nc".
        const bool after = text[i + 1] == '\n';
        if (!before && !after)
            out[i] = ' ';
    }
    return out;
}

struct ErrorTextRow
{
    CK_RV rv;
    uint32_t stringId;
};

// Several codes may share a text, such as 0x2 and 0x31 with 2004; a code not listed gets
// kUnexpectedErrorText.
constexpr ErrorTextRow kErrorTexts[] = {
    {0x1, 2003},  {0x2, 2004},  {0x31, 2004}, {0x6, 2010},        {0x13, 2037},
    {0x68, 2025}, {0x69, 2025}, {0x6A, 2025}, {0xA0, 2006},       {0xA1, 2007},
    {0xA2, 2008}, {0xA4, 2009}, {0xE0, 2005}, {0x80000002, 2038}, {0x80000003, 2017},
};
constexpr uint32_t kUnexpectedErrorText = 2000;

} // namespace

bool DlgRunsAsSystemAccount()
{
    // Loaded once, so a change by another thread between the test and the call cannot make it call
    // null.
    bool (*check)() = g_systemCheck.load();
    return check ? check() : DefaultSystemAccountCheck();
}

void DlgSetSystemAccountCheck(bool (*check)())
{
    g_systemCheck.store(check);
}

std::string MessageBoxLinkOfType(uint32_t type)
{
    if (DlgRunsAsSystemAccount())
        return std::string();
    CConfig config;
    const CSettingsReader settings(config.OpenLocalGlobal(0) == CKR_OK ? &config : nullptr);
    // The low byte holds icon and button bits. Information is matched on the whole byte, while the
    // ranges below ignore the button bits: 0x34, a warning with Yes and No, still gets the error
    // link.
    const uint32_t kind = type & 0xFF;
    if (kind == MB_ICONINFORMATION)
    {
        const std::string help = settings.Text(dialog_settings::kLinkHelp);
        return help.empty() ? settings.Text(dialog_settings::kLinkSupport) : help;
    }
    if ((kind >= 0x10 && kind <= 0x1F) || (kind >= 0x30 && kind <= 0x3F))
        return settings.Text(dialog_settings::kLinkError);
    return std::string();
}

std::string MessageBoxPrepareText(const char* text, uint32_t type, bool addLink)
{
    if (!text)
        return std::string();
    // A text this long is returned as it is, with neither joined lines nor a link.
    if (std::strlen(text) >= MESSAGE_BOX_PREPARED_LIMIT)
        return text;
    std::string prepared = JoinLines(text);
    if (addLink)
    {
        const std::string link = MessageBoxLinkOfType(type);
        // The 2 counts the newlines put before the link. A link that does not fit is left out
        // whole, never cut.
        if (!link.empty() && prepared.size() + 2 + link.size() <= MESSAGE_BOX_LINK_LIMIT)
            prepared += "\n\n" + link;
    }
    return prepared;
}

int MessageBoxShow(UiWindow parent, const char* text, const char* caption, uint32_t type, bool addLink)
{
    const std::string shown = MessageBoxPrepareText(text ? text : "", type, addLink);
    const char* title = caption ? caption : "";
    TraceWrite("MessageBox - '%s'", title);
    TraceWrite("MessageBox - '%s'", shown.c_str());
    {
        CConfig config;
        const CSettingsReader settings(config.OpenGlobal(0) == CKR_OK ? &config : nullptr);
        if (!settings.Text(dialog_settings::kPathResource).empty())
            TraceWrite("MessageBox - No HTML notice in this version, the native box is shown");
    }
    intptr_t result = DlgInfoLinkBox(parent, shown.c_str(), title, type);
    // A failure of the link box leads to the native box; if that fails too, -1 becomes IDCANCEL
    // below, so a question that could not be shown does not count as a yes.
    if (result == -1)
    {
        result = UiMessageBox(parent, shown.c_str(), title, type);
        // The system box gives 0 when it cannot be shown at all.
        if (result == 0)
            result = -1;
    }
    if (parent)
        UiInvalidate(parent);
    if (result == -1)
        result = IDCANCEL;
    TraceWrite("MessageBox - Return %d", static_cast<int>(result));
    return static_cast<int>(result);
}

int MessageBoxWarning(UiWindow parent, uint32_t stringId)
{
    const std::string text = StringOf(stringId);
    return MessageBoxShow(parent, text.c_str(), Caption(parent, kCaptionError).c_str(), MB_ICONWARNING, true);
}

int MessageBoxQuestion(const char* text)
{
    // Without an owner the caption takes the title form with the product name.
    return MessageBoxShow(0, text, Caption(0, kCaptionQuestion).c_str(), MB_ICONQUESTION | MB_YESNO, false);
}

int MessageBoxInformation(UiWindow parent, const char* text, bool addLink)
{
    return MessageBoxShow(parent, text, Caption(parent, kCaptionMessage).c_str(), MB_ICONINFORMATION,
                          addLink);
}

int MessageBoxInformationId(UiWindow parent, uint32_t stringId)
{
    const std::string text = StringOf(stringId);
    // Ids 2300 to 2399 get the link, both ends included.
    return MessageBoxInformation(parent, text.c_str(),
                                 stringId >= kFirstHelpText && stringId <= kLastHelpText);
}

uint32_t MessageBoxErrorTextId(CK_RV rv)
{
    for (const ErrorTextRow& row : kErrorTexts)
        if (row.rv == rv)
            return row.stringId;
    return kUnexpectedErrorText;
}
