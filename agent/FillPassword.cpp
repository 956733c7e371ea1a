/*
 * Waits for a window whose title begins with a given text, types a password and perhaps a user
 * name into it, and confirms it. HelperFillPasswordCommand reads the options and
 * HelperAutoFillPassword repeats the search with pauses. Each round walks the current desktop
 * first and then, if nothing was found, the desktops of all window stations. The enumeration
 * callbacks share one FillSearch, passed as an integer parameter, and a non-zero dialog in it
 * means the search is over. With neither user nor password the search only detects the window.
 */
#include "agent/FillPassword.h"

#include "foundation/helper/CommandLine.h"
#include "foundation/helper/ErrorText.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace
{

constexpr size_t kTextRoom = 256;
constexpr size_t kNumberRoom = 17;
constexpr uint32_t kDefaultAttempts = 1000;
// Milliseconds: the shortest wait between two rounds, which keeps the search from spinning.
constexpr uint32_t kLeastPause = 100;
// The dialog's command of its default button.
constexpr uint32_t kDefaultButtonId = 1;

// Replaces the real sleep in Pause when set; atomic, so it may be changed while another thread is
// searching.
std::atomic<FillPasswordSleep> g_sleep{nullptr};

// The state of one round. level is the depth of the window being looked at and levelLimit the
// deepest one allowed; the three field handles belong to the last matching window examined.
struct FillSearch
{
    const char* title;
    const char* user;
    const char* password;
    uint32_t levelLimit;
    uint32_t level;
    bool allStations;
    UiWindow dialog;
    UiWindow passwordEdit;
    UiWindow userEdit;
    UiWindow button;

    // Either text is enough. In this mode a window must also be visible, belong to this user and
    // hold a password field.
    bool FillMode() const { return (user && *user) || (password && *password); }
};

FillSearch& SearchOf(intptr_t parameter)
{
    return *reinterpret_cast<FillSearch*>(parameter);
}

std::string Indent(uint32_t level)
{
    return std::string(3 * level, ' ');
}

// A window whose style cannot be read counts as hidden.
bool Visible(UiWindow window)
{
    uint32_t style = 0;
    return UiGetWindowStyle(window, &style, nullptr) && (style & UI_WS_VISIBLE);
}

// True when the window's owner is a process of this user.
bool OwnWindow(UiWindow window)
{
    uint32_t processId = 0;
    struct stat status
    {
    };
    // The owner of the process's directory under /proc tells its user. A window without a process
    // id, or whose process has ended, is passed over, so nothing is typed into it.
    if (!UiGetWindowProcessId(window, &processId) || processId == 0 ||
        stat(("/proc/" + std::to_string(processId)).c_str(), &status) != 0)
    {
        TraceWrite("Helper - Window of an unknown owner passed over");
        return false;
    }
    if (status.st_uid != getuid())
    {
        TraceWrite("Helper - Window of another user passed over (%u)", processId);
        return false;
    }
    return true;
}

bool ContainsNoCase(const char* text, const char* part)
{
    return StrFindNoCase(text, part) != nullptr;
}

// Sorts one child window into the search's fields. It returns true every time so that all children
// are seen: with several matching edits the last one wins, while for buttons the first one is
// kept.
bool FindFields(UiWindow window, intptr_t parameter)
{
    FillSearch& search = SearchOf(parameter);
    char text[kTextRoom] = {};
    char className[kTextRoom] = {};
    UiGetWindowText(window, text, sizeof text);
    UiGetClassName(window, className, sizeof className);
    uint32_t style = 0, exStyle = 0;
    UiGetWindowStyle(window, &style, &exStyle);
    const bool password = (style & UI_ES_PASSWORD) != 0;
    TraceWrite("Helper - Elem:   %s%s:%s (0x%.8X 0x%.8X )", Indent(search.level).c_str(), className,
               password ? "********" : text, style, exStyle);
    // The text may be what somebody has already typed into a password field, and after the trace,
    // which masks it, nothing here needs it.
    SecureWipe(text, sizeof text);
    if (!(style & UI_WS_VISIBLE))
        return true;
    if (ContainsNoCase(className, "Edit"))
    {
        // A read-only edit cannot take a text, so it must not displace a usable one found earlier.
        if (style & UI_ES_READONLY)
            return true;
        if (password)
        {
            TraceWrite("Helper - Password edit found (0x%.8X)", static_cast<uint32_t>(window));
            search.passwordEdit = window;
        }
        else
        {
            TraceWrite("Helper - Username edit found (0x%.8X)", static_cast<uint32_t>(window));
            search.userEdit = window;
        }
    }
    else if ((std::strstr(className, "Button") || std::strstr(className, "Btn")) && !search.button)
    {
        search.button = window;
        TraceWrite("Helper - First button id %d", UiWalkGetCtrlId(window));
    }
    return true;
}

// Clears the edit first so that the text replaces what was there. Only the answer of UiWalkSetText
// decides success.
bool SetText(UiWindow edit, const char* text)
{
    UiClearEdit(edit);
    UiSetForegroundFocus(edit);
    return UiWalkSetText(edit, text);
}

// With a button, the dialog gets the default button's command, whatever id that button has.
// Without one, the Enter key is sent, which is why the dialog is given the focus first.
void Confirm(UiWindow dialog, UiWindow button)
{
    UiSetForegroundFocus(button ? button : dialog);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (button)
        UiSendCommand(dialog, kDefaultButtonId, button);
    else
        UiSendEnterKey();
}

// Looks at one window and then, level by level, at its children. It returns true even after a
// match, so the enumeration goes on, but the test of dialog at the top makes the remaining calls
// return at once.
bool FindWindow(UiWindow window, intptr_t parameter)
{
    FillSearch& search = SearchOf(parameter);
    if (search.dialog || (search.FillMode() && !Visible(window)))
        return true;
    char text[kTextRoom] = {};
    UiGetWindowText(window, text, sizeof text);
    // The title is matched as a case-sensitive prefix: "Enter PIN" matches "Enter PIN for token"
    // but not "Please Enter PIN".
    const size_t prefix = std::strlen(search.title);
    if (std::strlen(text) >= prefix)
    {
        TraceWrite("Helper - Window: %s'%s'", Indent(search.level).c_str(), text);
        if (std::strncmp(text, search.title, prefix) == 0)
        {
            TraceWrite("Helper - Matching window found");
            if (!search.FillMode())
                search.dialog = window;
            else if (OwnWindow(window))
            {
                // Cleared because an earlier window with the same title but no password field may
                // have left its user edit or button here.
                search.passwordEdit = search.userEdit = search.button = 0;
                UiEnumChildWindows(window, FindFields, parameter);
                if (search.passwordEdit)
                {
                    TraceWrite("Helper - Matching fields found");
                    // Set before anything is typed, so a dialog is tried once: even when the texts
                    // are not taken, the search ends and no later round types the password again.
                    search.dialog = window;
                    // With only a user name given, the dialog counts as found but nothing is typed
                    // into it.
                    if (search.password && *search.password)
                    {
                        TraceWrite("Helper - Send text to dialog ...");
                        TraceWrite("Helper - Send password");
                        bool sent = SetText(search.passwordEdit, search.password);
                        // The user name is optional: when it or its field is missing, sent stays
                        // true and the dialog is confirmed with the password alone.
                        if (sent && search.userEdit && search.user && *search.user)
                        {
                            TraceWrite("Helper - Send username");
                            sent = SetText(search.userEdit, search.user);
                        }
                        // A dialog whose fields did not take the texts is not
                        // confirmed: a wrong PIN would cost a retry.
                        if (sent)
                            Confirm(window, search.button);
                        else
                            TraceWrite("Helper - Failed to send text to dialog");
                        TraceWrite("Helper - Send text to dialog ... done");
                    }
                }
            }
        }
    }
    // A limit of 0 looks at top-level windows only; a limit of 2 also reaches their children and
    // grandchildren.
    if (!search.dialog && search.level < search.levelLimit)
    {
        // One level deeper: the window's own children.
        ++search.level;
        struct Children
        {
            UiWindow parent;
            intptr_t search;
        } children{window, parameter};
        UiEnumChildWindows(
            window,
            [](UiWindow child, intptr_t at)
            {
                // Deeper descendants that the enumeration hands over are skipped here, because the
                // recursion reaches them through their own parent at the right level.
                const Children& own = *reinterpret_cast<const Children*>(at);
                return UiWalkGetParent(child) != own.parent || FindWindow(child, own.search);
            },
            reinterpret_cast<intptr_t>(&children));
        // Put back so that the next sibling is searched at the same depth.
        --search.level;
    }
    return true;
}

void FindOnDesktop(const char* desktop, FillSearch& search)
{
    TraceWrite("Helper - Find windows ...");
    uint32_t error = 0;
    // The enumeration can also answer false without an error code; only a real code is traced.
    if (!UiEnumDesktopWindows(desktop, FindWindow, reinterpret_cast<intptr_t>(&search), &error) && error)
        TraceWrite("Helper - Failed to open 0x%.8X (%s)", error, HelperFormatError(error));
    TraceWrite("Helper - Find windows ... done");
}

// Returning true moves on to the next desktop. Once a dialog is found, the remaining desktops are
// only named in the trace.
bool EnumDesktop(const char* desktop, intptr_t parameter)
{
    FillSearch& search = SearchOf(parameter);
    TraceWrite("Helper - Desktop: '%s'", desktop);
    if (search.dialog)
        return true;
    uint32_t error = 0;
    if (!UiEnumDesktopWindows(desktop, FindWindow, parameter, &error) && error)
        TraceWrite("Helper - Failed to open 0x%.8X (%s)", error, HelperFormatError(error));
    return true;
}

bool EnumStation(const char* station, intptr_t parameter)
{
    FillSearch& search = SearchOf(parameter);
    TraceWrite("Helper - Window Station: '%s'", station);
    if (search.dialog)
        return true;
    // The station is switched for the whole process before its desktops are listed. A failure is
    // only traced, and the listing is still tried.
    if (!UiSetProcessWindowStation(station))
        TraceWrite("Helper - Failed to set process window station");
    UiEnumDesktops(station, EnumDesktop, parameter);
    return true;
}

// One round. The walk through the stations happens only when the first search found nothing, and
// the answer is whether a dialog is known.
bool FillSearchOnce(FillSearch& search)
{
    if (!search.dialog)
        FindOnDesktop(nullptr, search);
    if (!search.dialog && search.allStations)
    {
        TraceWrite("Helper - Find windows ...");
        UiEnumWindowStations(EnumStation, reinterpret_cast<intptr_t>(&search));
        TraceWrite("Helper - Find windows ... done");
    }
    return search.dialog != 0;
}

void Pause(uint32_t milliseconds)
{
    if (FillPasswordSleep sleep = g_sleep.load())
        sleep(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// A missing option or one without a leading number gives 0, which HelperAutoFillPassword replaces
// with its own default for the attempts and the pause.
uint32_t NumberOption(const char* options, const char* name)
{
    char text[kNumberRoom] = {};
    HelperGetOption(options, name, text, sizeof text);
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

} // namespace

void HelperSetFillPasswordSleep(FillPasswordSleep sleep)
{
    g_sleep = sleep;
}

// Returns 0 whether or not a dialog was found; only the trace shows which. Without a title no
// search is made.
int HelperAutoFillPassword(uint32_t attempts, uint32_t pause, uint32_t level, const char* title,
                           const char* user, const char* password)
{
    TraceWrite("Helper - Auto fill password ...");
    TraceWrite("Helper - Title '%s'", title ? title : "");
    TraceWrite("Helper - User '%s'", user ? user : "");
    TraceWrite("Helper - Password: %d characters", static_cast<int>(password ? std::strlen(password) : 0));
    if (attempts == 0)
        attempts = kDefaultAttempts;
    // A pause of 0 or 50 becomes 100 and 250 stays. With the default 1000 attempts there are 999
    // pauses, so the search goes on for at least about 100 seconds.
    if (pause <= kLeastPause)
        pause = kLeastPause;
    for (uint32_t attempt = 1; title; ++attempt)
    {
        // Each round starts with a fresh state, so no window handle is carried over from an
        // earlier one, and the requested depth is cut to the limit.
        FillSearch search{title, user, password, std::min(level, FILL_PASSWORD_LEVEL_MAX), 0, true, 0,
                          0,     0,    0};
        if (FillSearchOnce(search))
        {
            TraceWrite("Helper - Found dialog");
            break;
        }
        // Tested before the pause, so there is no wait after the last attempt: 3 attempts make 2
        // pauses.
        if (attempt >= attempts)
            break;
        Pause(pause);
    }
    TraceWrite("Helper - Auto fill password ... done");
    return 0;
}

int HelperFillPasswordCommand(const char* options)
{
    char title[kTextRoom] = {};
    char user[kTextRoom] = {};
    char password[kTextRoom] = {};
    HelperGetOption(options, "-title", title, sizeof title);
    HelperGetOption(options, "-username", user, sizeof user);
    HelperGetOption(options, "-password", password, sizeof password);
    // The answer when the title or the password is missing, in which case no search is made. The
    // user name may be left out.
    int result = 5;
    if (*title && *password)
        result = HelperAutoFillPassword(NumberOption(options, "-loop"), NumberOption(options, "-sleep"),
                                        NumberOption(options, "-level"), title, user, password);
    // Reached with and without a search, so the copy of the password is cleared in both cases.
    SecureWipe(password, sizeof password);
    return result;
}
