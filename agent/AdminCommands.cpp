#include "agent/AdminCommands.h"

#include "agent/AdminApp.h"
#include "agent/AdminSettings.h"
#include "agent/AdminTests.h"
#include "agent/CommandTool.h"
#include "agent/EntryAdmin.h"
#include "agent/FillPassword.h"
#include "agent/OdbcReport.h"
#include "agent/Service.h"
#include "agent/TestTool.h"
#include "agent/Update.h"
#include "client/CWrapperPkcs11.h"
#include "client/CardLogon.h"
#include "client/PinCache.h"
#include "client/TokenInit.h"
#include "der/identity/InstallationCheck.h"
#include "der/identity/WebResource.h"
#include "dialogs/CDlgAbout.h"
#include "dialogs/DlgChangePin.h"
#include "dialogs/DlgInsertCard.h"
#include "dialogs/DlgLinksAction.h"
#include "dialogs/DlgPinLogon.h"
#include "dialogs/DlgPinProcess.h"
#include "dialogs/DlgSelectCert.h"
#include "dialogs/MessageBox.h"
#include "foundation/config/ConfigCommands.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/EncodingCommands.h"
#include "foundation/helper/EventLog.h"
#include "foundation/helper/Expand.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Net.h"
#include "foundation/helper/Programs.h"
#include "foundation/helper/RegistryHelper.h"
#include "foundation/helper/Shortcut.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/helper/Workstation.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"
#include "plugin/PluginHosts.h"
#include "plugin/ScsService.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

int NotAvailable()
{
    TraceWrite("Admin - Command not available");
    return 0;
}

// A row served by the foundation's own dispatcher operations (with the
// command's source, which "-callexternal " checks).
int Foundation(const AdminCommandCall& call)
{
    const AdminOperation operation = AdminFoundationOperation(call.option);
    return operation ? operation(call.rest, call.source) : NotAvailable();
}

int Help(const AdminCommandCall& call)
{
    const AdminSettings settings = AdminGetSettings();
    if (*settings.Help)
        HelperViewFile(reinterpret_cast<void*>(call.window), settings.Help, false, true);
    return 0;
}

int Support(const AdminCommandCall&)
{
    const AdminSettings settings = AdminGetSettings();
    if (*settings.Support)
        HelperOpenSupportLink(settings.Support);
    return 0;
}

int ViewAndDelete(const AdminCommandCall& call)
{
    return HelperViewFile(nullptr, call.rest, true, true);
}

int ViewKeep(const AdminCommandCall& call)
{
    return HelperViewFile(nullptr, call.rest, false, true);
}

// The single-sign-on server of this process, interactive or as the service
// form, and the stop of the one running.
int SsoServer(const AdminCommandCall&)
{
    WrapperPkcs11().RunSsoServer(false);
    return 0;
}

int SsoService(const AdminCommandCall&)
{
    WrapperPkcs11().RunSsoServer(true);
    return 0;
}

int SsoServerStop(const AdminCommandCall&)
{
    CWrapperPkcs11::StopSsoServer();
    return 0;
}

int CallComponent(const AdminCommandCall& call)
{
    return HelperCallComponentAdmin(nullptr, call.rest) ? 0 : 1;
}

int ConvertLineEnds(const AdminCommandCall& call)
{
    const char* path = call.rest;
    bool lineFeedOnly = true;
    if (StrCompareNoCaseN(path, "windows ", 8) == 0)
    {
        path += 8;
        lineFeedOnly = false;
    }
    else if (StrCompareNoCaseN(path, "unix ", 5) == 0)
        path += 5;
    HelperConvertLineEnds(path, lineFeedOnly);
    return 0;
}

// "-expand <file>": the file expanded by its kind (or by [Utility] Expand);
// 1 when that failed.
int ExpandCommand(const AdminCommandCall& call)
{
    return ExpandFile(call.rest, nullptr) ? 0 : 1;
}

// "-post -url <url> ...": the data posted (foundation/helper/Net.h); 1 when
// it failed.
int PostCommand(const AdminCommandCall& call)
{
    return NetPostCommand(call.line);
}

// "-compress <file>": <file>.gz beside it, when that is smaller; 1 when not.
int CompressCommand(const AdminCommandCall& call)
{
    uint64_t size = 0;
    if (!GzipCompressFile(call.rest, &size))
        return 1;
    TraceWrite("Expand - Compressed size: %u KB", static_cast<unsigned>((size + 512) / 1024));
    return 0;
}

// Every byte but CR, LF and the printable ASCII range becomes '?'; an empty
// or unreadable file is left alone, and the file is replaced whole.
int AsciiFile(const AdminCommandCall& call)
{
    char* data = nullptr;
    const size_t length = HelperReadFile(&data, call.rest);
    std::unique_ptr<char, decltype(&std::free)> hold(data, &std::free);
    if (!data || length == 0)
        return 0;
    for (size_t i = 0; i < length; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c != '\r' && c != '\n' && (c < 0x20 || c > 0x7E))
            data[i] = '?';
    }
    if (!HelperWriteFile(data, length, call.rest))
        TraceWrite("Admin - Failed to write '%s'", call.rest);
    return 0;
}

int Encoding(const AdminCommandCall& call)
{
    return static_cast<int>(EncodingCommand(call.rest));
}

int ConfigWrite(const AdminCommandCall& call)
{
    return ConfigWriteCommand(call.line);
}

int ConfigDelete(const AdminCommandCall& call)
{
    return ConfigDeleteCommand(call.line);
}

int ConfigMode(const AdminCommandCall& call)
{
    return ConfigModeCommand(call.line);
}

int ConfigCopy(const AdminCommandCall& call)
{
    return ConfigCopyCommand(call.line);
}

int ConfigStatic(const AdminCommandCall& call)
{
    return ConfigStaticCommand(call.rest);
}

int PluginStdio(const AdminCommandCall&)
{
    // Standard input and output carry bytes as they are on this platform:
    // there is no text mode to leave.
    return PluginProcessFile(stdin, stdout);
}

int PluginScript(const AdminCommandCall& call)
{
    PluginRunScript(call.rest);
    return 0;
}

// The local signing service: in this thread, in a thread of its own, its
// stop from any process, and a request file through its router.
// A service that could not start (an address off the loopback, every port
// taken) or a request file that could not be answered is a failure (1).
int SignServiceRun(const AdminCommandCall& call)
{
    return ScsRun(call.line);
}

int SignServiceStart(const AdminCommandCall& call)
{
    return ScsStart(call.line) ? 0 : 1;
}

int SignServiceStop(const AdminCommandCall&)
{
    ScsStop();
    return 0;
}

int SignServiceTest(const AdminCommandCall& call)
{
    return ScsTestCommand(call.rest);
}

int GetCert(const AdminCommandCall& call)
{
    return DlgGetCert(0, call.line);
}

int Action(const AdminCommandCall& call)
{
    return DlgActionCommand(call.window, call.line) ? 0 : 1;
}

int RunNew(const AdminCommandCall& call)
{
    return HelperRunAdminCommand(call.raw + 5, true) ? 0 : 1;
}

int LinkCreate(const AdminCommandCall& call)
{
    return HelperLinkCreateCommand(call.rest) ? 0 : 1;
}

int LinkDelete(const AdminCommandCall& call)
{
    return HelperLinkDeleteCommand(call.rest) ? 0 : 1;
}

// The empty command: until the tray agent exists, the service name's main
// window runs here, so that an agent can be found, refreshed and stopped.
int TrayAgent(const AdminCommandCall&)
{
    HelperLogSystemInfo();
    return ServiceRunMainWindow();
}

// "-b "<name>"", the background form's command line: the agent of that name.
int BackgroundAgent(const AdminCommandCall& call)
{
    char name[65] = {};
    const std::vector<std::string> words = HelperCommandLineWords(call.rest);
    if (!words.empty())
        std::snprintf(name, sizeof name, "%s", words.front().c_str());
    if (*name)
        ServiceSetName(name);
    return ServiceRunMainWindow();
}

int Setup(const AdminCommandCall& call)
{
    return ServiceCommand(call.rest);
}

// "-start", "-restart", "-stop": an optional service name after one blank.
void NameFromRest(const AdminCommandCall& call)
{
    if (*call.rest == ' ')
        ServiceSetName(call.rest + 1);
}

int Start(const AdminCommandCall& call)
{
    NameFromRest(call);
    return ServiceStart(10);
}

int Restart(const AdminCommandCall& call)
{
    NameFromRest(call);
    ServiceStop();
    return ServiceStart(10);
}

int Stop(const AdminCommandCall& call)
{
    NameFromRest(call);
    return ServiceStop();
}

// "-refresh": the refresh command 9 to the running agent, or "-refresh <n>"
// the command n (decimal or "0x" hexadecimal).
int Refresh(const AdminCommandCall& call)
{
    const char* text = call.rest;
    while (*text == ' ')
        ++text;
    if (!*text)
    {
        if (ServiceIsRunning(nullptr))
            ServiceSendCommand(false, 9);
        return 0;
    }
    const bool hex = StrCompareNoCaseN(text, "0x", 2) == 0;
    ServiceSendCommand(false,
                       static_cast<uint32_t>(std::strtoul(hex ? text + 2 : text, nullptr, hex ? 16 : 10)));
    return 0;
}

int ServiceMainRow(const AdminCommandCall& call)
{
    return ServiceMainCommand(call.rest);
}

int ValidateCreate(const AdminCommandCall& call)
{
    return HelperCreateCheckFile(call.rest, nullptr, nullptr) ? 0 : 1;
}

int ValidateCheck(const AdminCommandCall& call)
{
    return HelperValidateResources(call.rest) ? 0 : 1;
}

int LoadConfig(const AdminCommandCall& call)
{
    const char* text = call.rest;
    const bool named = text[0] == ' ' && text[1] != 0;
    return HelperLoadConfigCommand(named ? text + 1 : nullptr) ? 0 : 1;
}

int ExtractConfig(const AdminCommandCall&)
{
    return HelperExtractGlobalConfig(nullptr, nullptr) ? 0 : 1;
}

constexpr char kInternalEvent[] = "INTERNAL ";
// "-event " and "INTERNAL ": where the inner command begins in the raw line.
constexpr size_t kInternalCommandOffset = 16;

// The event goes to the running agent; when it cannot take it (there is
// no agent in this system yet), an internal event runs its command here,
// through EntryAdmin with all its steps (the filter sees the inner command).
int SendEvent(const AdminCommandCall& call)
{
    NotAvailable();
    if (StrCompareNoCaseN(call.rest, kInternalEvent, sizeof kInternalEvent - 1) == 0 &&
        std::strlen(call.raw) >= kInternalCommandOffset)
        AdminEntry(reinterpret_cast<void*>(call.window), call.instance, call.raw + kInternalCommandOffset,
                   call.show, call.source, nullptr);
    return 0;
}

int ShowMessage(const AdminCommandCall& call)
{
    MessageBoxInformation(0, call.rest, false);
    return 0;
}

int RegistryDelete(const AdminCommandCall& call)
{
    return static_cast<int>(RegistryDeletePath(call.rest));
}

int RegistryImport(const AdminCommandCall& call)
{
    return RegistryImportFile(call.rest) ? 0 : 1;
}

int About(const AdminCommandCall&)
{
    return DlgShowAbout();
}

int EnterPin(const AdminCommandCall& call)
{
    return DlgEnterPinCommand(call.window, call.line);
}

int GetPin(const AdminCommandCall& call)
{
    return DlgGetPin(call.window, call.line);
}

int ChangePin(const AdminCommandCall& call)
{
    return DlgChangePinCommand(call.window, call.line);
}

int InitToken(const AdminCommandCall& call)
{
    return static_cast<int>(HelperPkcs11CommandInitToken(call.line));
}

int ResetToken(const AdminCommandCall& call)
{
    return static_cast<int>(HelperPkcs11CommandResetToken(call.line));
}

int UnlockPin(const AdminCommandCall& call)
{
    return DlgUnlockPinCommand(call.window, call.line);
}

int SelectCert(const AdminCommandCall& call)
{
    return DlgSelectCertCommand(call.window, call.rest);
}

int InsertCard(const AdminCommandCall& call)
{
    // Done when the card came; a text that names no card or a prompt
    // given up is a failure of the command.
    return DlgInsertCardCommand(call.rest) == IDOK ? 0 : 1;
}

// Each report the line asks for, in this order.
int Report(const AdminCommandCall& call)
{
    if (HelperGetOption(call.line, "-database", nullptr, 0))
        OdbcReportCommand(call.line);
    if (HelperGetOption(call.line, "-eventlog", nullptr, 0))
        EventLogReportCommand(call.line);
    if (HelperGetOption(call.line, "-registry", nullptr, 0))
        HelperRegistryReportCommand(call.line);
    return 0;
}

// The cached card credentials and the logon library.
int SetLogon(const AdminCommandCall& call)
{
    return HelperSetLogonCommand(call.line) ? 0 : 1;
}

int PushLogon(const AdminCommandCall& call)
{
    return HelperPushLogonCommand(call.line) ? 0 : 1;
}

int PushDump(const AdminCommandCall&)
{
    return HelperDumpCachedCards() ? 0 : 1;
}

int SendLogon(const AdminCommandCall& call)
{
    return HelperSendCommand(call.line) ? 0 : 1;
}

int ClearPinCache(const AdminCommandCall&)
{
    HelperClearPinCache();
    return 0;
}

int ClearUserPinCache(const AdminCommandCall&)
{
    HelperLogoutCurrentUser();
    return 0;
}

int FillPassword(const AdminCommandCall& call)
{
    return HelperFillPasswordCommand(call.line);
}

// The console token tool: its result is the command's.
int ConsoleTool(const AdminCommandCall& call)
{
    return static_cast<int>(CommandTool(call.line));
}

int TestTool(const AdminCommandCall& call)
{
    return TestToolMain(call.line);
}

int TestFind(const AdminCommandCall& call)
{
    AdminTestFind(std::strtoul(call.rest, nullptr, 10));
    return 0;
}

int TestList(const AdminCommandCall&)
{
    AdminTestList();
    return 0;
}

int TestPkcs11(const AdminCommandCall& call)
{
    AdminTestPkcs11(call.rest);
    return 0;
}

int Decrypt(const AdminCommandCall& call)
{
    AdminDecryptCommand(call.line);
    return 0;
}

// Every "-update" command ends with 0: its outcome is traced and counted.
int Update(const AdminCommandCall& call)
{
    return UpdateCommand(call.line);
}

// The URL window's answer is for the window's own caller, not a failure.
int UrlWindow(const AdminCommandCall& call)
{
    AdminRunUrlWindow(call.line);
    return 0;
}

// "-admin NAME" names the link; "-admin" alone the administration.
int Administration(const AdminCommandCall& call)
{
    const bool named = std::strlen(call.raw) > 7 && call.raw[6] == ' ';
    HelperStartAdmin(false, named ? call.raw + 7 : nullptr);
    return 0;
}

constexpr AdminGroup kFirst = ADMIN_GROUP_FIRST;
constexpr AdminGroup kSecond = ADMIN_GROUP_SECOND;
constexpr bool kWhole = true;
constexpr bool kResult = true;

// In the order they are compared.
const AdminCommand kCommands[] = {
    {"-csp ", false, kFirst, kResult, nullptr},
    {"-help", false, kFirst, false, Help},
    {"-support", false, kFirst, false, Support},
    {"-view ", false, kFirst, false, ViewAndDelete},
    {"-viewnodelete ", false, kFirst, false, ViewKeep},
    {"-open ", false, kFirst, false, ViewKeep},
    {"-call ", false, kFirst, false, CallComponent},
    // Runs named code: only from an administrator's command line.
    {ADMIN_OPTION_CALL_EXTERNAL, false, kFirst, kResult, Foundation},
    {"-bitmap ", false, kFirst, false, nullptr},
    {"-progress show ", false, kFirst, false, nullptr},
    {"-progress hide ", false, kFirst, false, nullptr},
    {"-progress update ", false, kFirst, false, nullptr},
    {"-progress test ", false, kFirst, false, nullptr},
    {"-admin", false, kFirst, false, Administration},
    {"-pkcs11 install", false, kFirst, false, nullptr},
    {"-pkcs11 uninstall", false, kFirst, false, nullptr},
    {"-testpkcs11", false, kFirst, false, TestPkcs11},
    {"-crlf ", false, kFirst, false, ConvertLineEnds},
    {"-ascii ", false, kFirst, false, AsciiFile},
    {"-json ", false, kFirst, false, Foundation},
    {"-format ", false, kFirst, false, Encoding},
    {"-tracesplit thread ", false, kFirst, false, Foundation},
    {"-tracesplit ", false, kFirst, false, Foundation},
    {"-traceparse ", false, kFirst, false, Foundation},
    {"-decrypt ", false, kFirst, false, Decrypt},
    {"-strings ", false, kFirst, false, Foundation},
    {"-setstrings ", false, kFirst, false, Foundation},
    {"-codes", false, kFirst, false, Foundation},
    {"-setconfig", false, kFirst, false, ConfigWrite},
    {"-delconfig", false, kFirst, false, ConfigDelete},
    {"-sortconfig", false, kFirst, false, ConfigMode},
    {"-mergeconfig", false, kFirst, false, ConfigCopy},
    {"-staticconfig ", false, kFirst, false, ConfigStatic},
    {"-plugin stdio", kWhole, kFirst, kResult, PluginStdio},
    {"-plugin ", false, kFirst, false, PluginScript},
    {"-update ", false, kFirst, false, Update},
    {"-getpin ", false, kFirst, kResult, GetPin},
    {"-getcert ", false, kFirst, kResult, GetCert},
    {"-action ", false, kFirst, false, Action},
    {"-new ", false, kFirst, false, RunNew},
    {"-notify ", false, kFirst, false, nullptr},
    {"-custom ", false, kFirst, false, nullptr},
    {"-post", false, kFirst, false, PostCommand},
    {"-expand ", false, kFirst, false, ExpandCommand},
    {"-compress ", false, kFirst, false, CompressCommand},
    {"-download ", false, kFirst, false, nullptr},
    {"-upload ", false, kFirst, false, nullptr},
    {"-url ", false, kFirst, false, UrlWindow},
    {"-link create ", false, kFirst, false, LinkCreate},
    {"-link delete ", false, kFirst, false, LinkDelete},
    {"-setup ", false, kFirst, false, Setup},
    {"-start", false, kFirst, false, Start},
    {"-restart", false, kFirst, false, Restart},
    {"-stop", false, kFirst, false, Stop},
    {"-b ", false, kFirst, false, BackgroundAgent},
    // The empty command: the tray agent.
    {"", kWhole, kFirst, false, TrayAgent},
    {"-taskbar ", false, kFirst, false, nullptr},
    {"-kill ", false, kFirst, false, nullptr},
    {"-clear userpincache", false, kFirst, false, ClearUserPinCache},
    {"-clear pincache", false, kFirst, false, ClearPinCache},
    {"-validate create ", false, kFirst, false, ValidateCreate},
    {"-validate check ", false, kFirst, false, ValidateCheck},
    {"-install", false, kFirst, false, nullptr},
    {"-uninstall", false, kFirst, false, nullptr},
    {"-updateusermode", kWhole, kFirst, false, nullptr},
    {"-applyconfig", false, kFirst, false, nullptr},
    {"-exitwindows", false, kFirst, false, nullptr},
    {"-testtaskbar", false, kFirst, false, nullptr},
    {"-loadresource ", false, kFirst, false, Foundation},
    {"-extractresource ", false, kFirst, false, Foundation},
    {"-loadbrand", false, kFirst, false, Foundation},
    {"-extractbrand", false, kFirst, false, Foundation},
    {"-loadmanifest ", false, kFirst, false, Foundation},
    {"-extractmanifest ", false, kFirst, false, Foundation},
    {"-loadconfig", false, kFirst, false, LoadConfig},
    {"-extractconfig", false, kFirst, false, ExtractConfig},
    {"-refresh", false, kFirst, false, Refresh},
    {"-event ", false, kFirst, false, SendEvent},
    {"-showmessage ", false, kFirst, false, ShowMessage},
    {"-fillpassword ", false, kFirst, kResult, FillPassword},
    {"-ssoservice", false, kFirst, false, SsoService},
    {"-ssoserver stop", false, kFirst, false, SsoServerStop},
    {"-ssoserver", false, kFirst, false, SsoServer},
    {"ServiceMain", false, kFirst, false, ServiceMainRow},
    {"-registry delete ", false, kFirst, false, RegistryDelete},
    {"-registry import ", false, kFirst, false, RegistryImport},
    {"-set logon ", false, kFirst, false, SetLogon},
    {"-push logon ", false, kFirst, false, PushLogon},
    {"-push dump", kWhole, kFirst, false, PushDump},
    {"-send ", false, kFirst, false, SendLogon},
    {"-EnableConnection", false, kFirst, false, Foundation},
    {"-DisableConnection", false, kFirst, false, Foundation},
    {"-movecertificates", false, kFirst, false, nullptr},
    {"-testtool", false, kFirst, kResult, TestTool},
    {"-testapp ", false, kFirst, false, nullptr},
    {"-signsrv run", false, kFirst, kResult, SignServiceRun},
    {"-signsrv start", false, kFirst, kResult, SignServiceStart},
    {"-signsrv stop", false, kFirst, false, SignServiceStop},
    {"-signsrv test ", false, kFirst, kResult, SignServiceTest},

    {"-command", false, kSecond, kResult, ConsoleTool},
    {"-inittoken", false, kSecond, kResult, InitToken},
    {"-resettoken", false, kSecond, kResult, ResetToken},
    {"-about", false, kSecond, false, About},
    {"-enterpin ", false, kSecond, kResult, EnterPin},
    {"-changepin ", false, kSecond, kResult, ChangePin},
    {"-unlockpin ", false, kSecond, kResult, UnlockPin},
    {"-selectcert", false, kSecond, kResult, SelectCert},
    {"-token ", false, kSecond, false, nullptr},
    {"-insertcard ", false, kSecond, false, InsertCard},
    {"-renewcert ", false, kSecond, kResult, nullptr},
    {"-enrollcert ", false, kSecond, kResult, nullptr},
    {"-testfind ", false, kSecond, false, TestFind},
    {"-testlist", false, kSecond, false, TestList},
    {"-report ", false, kSecond, false, Report},
};

bool Matches(const AdminCommand& row, const char* line)
{
    if (row.whole)
        return StrCompareNoCase(line, row.option) == 0;
    return StrCompareNoCaseN(line, row.option, std::strlen(row.option)) == 0;
}

} // namespace

const AdminCommand* AdminCommandTable(size_t* count)
{
    if (count)
        *count = sizeof kCommands / sizeof kCommands[0];
    return kCommands;
}

std::string AdminCommandUsage()
{
    std::string usage;
    for (const AdminCommand& row : kCommands)
    {
        std::string option = row.option;
        while (!option.empty() && option.back() == ' ')
            option.pop_back();
        if (!row.handler || option.empty() || ("\n" + usage).find("\n" + option + "\n") != std::string::npos)
            continue;
        usage += option + "\n";
    }
    return usage;
}

const AdminCommand* AdminFindCommand(const char* line)
{
    if (!line)
        return nullptr;
    for (const AdminCommand& row : kCommands)
        if (Matches(row, line))
            return &row;
    return nullptr;
}

int AdminRunCommand(const AdminCommand& row, AdminCommandCall call)
{
    call.option = row.option;
    call.rest = call.line + std::strlen(row.option);
    if (!row.handler)
        return NotAvailable();
    return row.handler(call);
}
