// The browser-plugin engine: one object per handle of the plug-in API.  A
// host talks to it in four ways only: it writes named properties, reads
// them, enumerates list properties by index and invokes named methods.
// Each request is checked, converted, traced and routed here by name
// (ignoring ASCII letter case; the first row of a list that matches wins;
// a row name ending in a separator or '|' is a prefix whose rest is the
// argument) to the part that keeps the name: the engine itself, the
// data-object part, the signer (which also answers every read no one else
// knows), the enrolment part and the encrypted-drive part.
//
// Texts the engine gives back (GetProperty, EnumProperty) belong to it and
// stay valid until the next request on the same object.  Long results can
// be read in pieces (MaxResponse, "MoreResponse"), enumeration items cut to
// chosen fields (EnumLimit), and results percent-encoded for hosts of the
// "application/x-..." type.
//
// Threads: one recursive lock per object; Initialize, Finalize,
// SetParentWnd, SetProperty, EnumProperty and Invoke hold it for the whole
// call, GetProperty for every name but "InvokeResult", Clear not at all
// (the host calls it while nothing else runs on the object).  With
// "InvokeThread" on, Invoke starts the method on a thread of its own and
// gives 144 at once; that thread holds the lock while the method runs, so
// every other request waits for it but the "InvokeResult" poll, which reads
// only atomics.  The engine's one worker thread runs these methods one after
// the other; Finalize (and the destructor) ends and joins it, never
// detached.
//
// The engine reaches tokens only through the process-wide PKCS#11 client:
// EnsurePkcs11 initialises the client once per engine (the client counts,
// so the module stays initialised while any engine of the process lives),
// ReleasePkcs11 gives that initialisation back.  The engine keeps the slot
// list of the client (virtual slots left out), one session per slot for
// the login state, and the active slot, held three times: by the engine,
// the enrolment part and the signer.
#pragma once

#include "client/update/UpdateDescription.h"
#include "foundation/config/CConfig.h"
#include "foundation/util/CCritical.h"
#include "foundation/util/CriticalHold.h"
#include "plugin/CPlgCrypt.h"
#include "plugin/CPlgObject.h"
#include "plugin/CPlgRegUtil.h"
#include "plugin/CPlgSigner.h"
#include "plugin/PlgAccessRule.h"
#include "plugin/PlgApi.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The prefixes of configuration names: "Config:" (local, else global),
// "ConfigLocal:" and "ConfigGlobal:".
constexpr int kPlgConfigAny = 0;
constexpr int kPlgConfigLocal = 1;
constexpr int kPlgConfigGlobal = 2;

// One public key of a token, as the "Key" list gives it.
struct PlgKeyRecord
{
    uint64_t slot = 0;
    std::string label;
    std::vector<uint8_t> id;
    // X.509 key-usage bits (the first byte).
    uint8_t usage = 0;
    uint64_t size = 0;
    std::string vendorText;
    uint64_t vendorValue = 0;
    uint64_t keyType = 0;
};

class CPlg : public CPlgSigner, public CPlgObject, public CPlgRegUtil, public CPlgCrypt
{
public:
    CPlg();
    ~CPlg() override;

    // ---- The signer's operations, overridden --------------------------------

    // Under the lock: the owner window of the dialogs of the engine and its
    // parts.
    void SetParentWnd(UiWindow window) override;
    void SetProperty(const char* name, const char* value) override;
    // A text owned by the engine, or null.
    const char* GetProperty(const char* name) override;
    bool GetFlagByName(const char* name, const char* value, uint32_t* bit, bool* on) override;
    // True when the name is a flag and the value leaves its bit as it is in
    // both the signer's and the enrolment part's flag word.
    bool IsFlagUnchanged(const char* name, const char* value) override;
    int CallDownload(const char* url, std::vector<uint8_t>& data) override;
    int CallPost(const char* url, const char* windowName, const char* body, intptr_t length) override;
    void BlankSemicolons(char* text) override;

    // ---- The engine's own operations -----------------------------------------

    // Keeps the host callbacks (once) and reads the audit setting; 1.
    virtual int Initialize(PlgDownloadCallback download, void* downloadData, PlgPostCallback post,
                           void* postData);
    // Gives back what Initialize and the requests took (sessions, the
    // client's initialisation), then Clear.
    virtual void Finalize();
    // Brings the per-operation state back to its defaults; keeps the
    // initialisation, the callbacks, the audit setting, the access state,
    // the working directory, the MIME type, the active slot and the slot
    // list, the cached lists, MaxResponse and the held remainder.
    virtual void Clear();
    // The signer's own Clear of a type stays callable beside it.
    using CPlgSigner::Clear;
    // An item owned by the engine, or null.
    virtual const char* EnumProperty(const char* name, const char* index);
    virtual int Invoke(const char* method);
    // False for the one read that runs without the lock ("InvokeResult").
    virtual bool NeedsLock(const char* name);
    // Starts a method on a thread of its own when "InvokeThread" is on (not
    // "Reset", no thread running, a name of at most 31 characters); false
    // when it runs on the caller's thread.
    virtual bool StartAsyncInvoke(const char* method);
    // The thread's body: Invoke again (a second access check) on this
    // thread, the result kept, "InvokeThread" switched off.
    virtual void RunAsyncInvoke();
    // 144 while the thread runs (after 100 ms unless the calling program's
    // file name begins with the product prefix), else the kept result.
    virtual int32_t GetInvokeResult();
    // Binds and initialises the PKCS#11 client for this engine; true when it
    // is initialised for it.
    virtual bool EnsurePkcs11();
    // Gives back this engine's initialisation of the client.
    virtual void ReleasePkcs11();
    // Starts the agent when [Plugin] StartService asks for it and it does
    // not run; at most once in 10 s per process.
    virtual void StartServiceIfNeeded();
    // Reads the client's slots again; on a change the sessions are closed,
    // virtual slots dropped and the active slot kept, or moved to the first
    // slot with a token, else the first slot.
    virtual void RefreshSlotList();
    // "ActiveSlot"/"ActiveToken" = slot id, token serial (over 4
    // characters), or "" / "0" / a non-number for none; 0, or 6 with
    // nothing changed.
    virtual int SetActiveSlot(const char* name, const char* value);
    // The n-th (from 0) id below 900 of the slot list: card slots (below
    // 100), soft tokens (100 and more), or both; -1 when there is none.
    virtual int64_t GetSlotByIndex(bool cardSlots, bool softTokens, int n);
    // True when the active slot's session is logged in (user or SO); the
    // session entry and its slot id given when asked for.
    virtual bool IsLoggedIn(uint64_t** session, uint64_t* slot);
    // True when the client counted new slot events (the list is read again
    // then).
    virtual bool HasSlotEvent();
    virtual bool IsTokenPresent();
    virtual bool IsCertificatePresent();
    // Type 0 reinitialises the module (the active token followed to its new
    // slot), 1 tells the agents to reload, 2 both; 0.
    virtual int Refresh(int type);
    // 1 while the agent refreshes, else 0.
    virtual int IsRefreshing();
    // True for names whose values never reach the trace in clear.
    virtual bool IsSecretName(const char* name, bool forWrite);
    // Invoke "Reset": Clear, 0.
    virtual int Reset();
    // Invoke "Login": the active slot's session logged in through the
    // data-object part (its "Password" and "PasswordType"; the PIN pad with
    // "PinPad" and a token with a protected authentication path; else the
    // PIN dialog for the signer's certificate).  224 without a session.
    virtual int Login();
    // Invoke "Logout": the active slot's logged-in session logged out and
    // closed; 0.
    virtual int Logout();
    // Invoke "ChangePassword" / "UnlockPassword": C_SetPIN ("Password" to
    // "NewPassword") or C_UnlockPIN ("UnlockPassword" and "NewPassword") in
    // a session of the active slot; without any of the three texts the
    // change or unblock dialog (0 OK, 1 cancel).  0x80000002 when
    // "ConfirmPassword" differs from "NewPassword"; 6 without an active
    // slot; else the CK_RV.
    virtual int ChangePassword(bool unlock);
    // Invoke "GenerateChallenge": the token time-out set ("Timeout", 600
    // when 0) and 8 challenge bytes kept as hex; the CK_RV (84 without the
    // module's extensions), the time-out back to 0 on failure.
    virtual int GenerateChallenge();
    // A held challenge forgotten and the token time-out set back to 0.
    virtual void DropChallenge();
    // SetProperty "Seed": C_SeedRandom with the text's bytes; the CK_RV,
    // 224 without a session.
    virtual int SeedRandom(const char* value);
    // GetProperty "Random": 8 random bytes as 16 upper-case hex digits;
    // false without a token.
    virtual bool GetRandom(std::string& text);
    // GetProperty "PasswordStatus": the warning text of a locked PIN, a
    // last try or a low count; false when there is none.
    virtual bool GetPasswordStatus(std::string& text);
    // Invoke "InitToken" / "ResetToken": the client's token initialisation
    // ("Profile", "Password" as SO PIN, "UnlockPassword", "TokenLabel") and
    // reset ("Password"), the signer's "Data" handed to the module first.
    virtual int InitToken();
    virtual int ResetToken();
    // Invoke "ResetUserData": the trace file, the soft tokens, the soft-token
    // registrations and [Temp] of the user's configuration reset; 1 in a
    // protected-mode browser, else 0.
    virtual int ResetUserData();
    // Invoke "ReadPassport": the ePassport token of the latest slot read
    // into the five target files; 0 when an object was found, 19 when the
    // access key was refused, else 6.
    virtual int ReadPassport();
    // Makes data the whole content of the file through a new owner-only
    // (0600) file beside it that is renamed over it once written, so a
    // link at the path is never followed: with keepOther an existing name
    // that is no plain file (a link, a folder) is left alone and false
    // given, else a link there is replaced.  False (nothing left behind)
    // when it cannot be written whole.
    static bool WritePrivateFile(const std::string& path, const void* data, size_t length, bool keepOther);
    // Item index of the "Object" list: at index 0 the objects of the
    // data-object part's template are looked up (at most 1024); each item
    // is the label (with a certificate's subject name) and the Base64 of
    // the value, separated by ';'.  False past the end.
    virtual bool EnumObject(int index, std::string& item);
    // Invoke "DestroyObject": the one object the data-object part's
    // template describes, destroyed.
    virtual int DestroyObject();
    // Incoming (written values): percent escapes decoded.  Outgoing
    // (results): bytes of 0x80 and above percent-encoded for hosts of an
    // "application/x-" type.  The text given back is the engine's last
    // result when converted, else the text itself.
    virtual const char* ConvertValue(const char* text, bool incoming);
    // "true" or "false" as the new last result.
    virtual const char* BoolText(bool flag);

    // The engine's sleeps and clock (seconds), for tests: null restores the
    // real ones.
    typedef void (*SleepFunction)(uint32_t milliseconds);
    typedef int64_t (*ClockFunction)();
    static void SetTimeForTests(SleepFunction sleep, ClockFunction clock);
    // Forgets when the agent was last started (tests only).
    static void ResetServiceStartForTests();

    // ---- Lists and token information -------------------------------------------

    // The thirteen-field line of a slot's token (slot id, label, serial,
    // manufacturer, model, "", PIN lengths, PIN state, type and policy, slot
    // description, token flags); a token the module does not recognise
    // gives empty texts.  False for the slot -1 and on other failures.
    virtual bool GetTokenInfo(int64_t slot, std::string& line);
    // "Slot", "SlotCard", "SlotSoft": slot id, description and token label
    // of the index-th slot of the kind (the list built at index 0).
    virtual bool EnumSlot(const char* name, int index, std::string& item);
    // "Token", "TokenCard", "TokenSoft": the token line of the index-th slot
    // of the kind that holds a token.
    virtual bool EnumToken(const char* name, int index, std::string& item);
    // The certificate lines of the signer's filters (extended: the full
    // line); at most 1024.
    virtual bool EnumCertificate(int index, bool extended, std::string& item);
    // The public keys of every token (at most 128): 0.
    virtual int CollectKeys();
    virtual bool EnumKey(int index, std::string& item);
    virtual bool EnumLanguage(int index, std::string& item);
    // The product's libraries of the install folder with their versions
    // and descriptions.
    virtual bool EnumComponent(int index, std::string& item);
    // [SmartCardProfile] index + 1 of the global configuration; "" past the
    // end or for indexes of 100 and more.
    virtual bool EnumProfile(int index, std::string& item);
    // The index-th key of a section of the local or global configuration.
    virtual bool EnumConfigKey(bool global, const char* section, int index, std::string& item);
    // The soft-token file of the active slot.
    virtual bool GetTokenPath(const char* argument, std::string& text);
    // The active soft token's file (Base64) and the first 8 bytes of its
    // SHA-1 as hex, when it has the configured extension and lies below the
    // soft-token root.
    virtual bool GetTokenData(const char* argument, std::string& text);
    // Has the module read every token, then builds the extended certificate
    // list; 0.
    virtual int LoadContent();
    // The usage of a key without a certificate: non-repudiation for a
    // verify-only key, else digital signature with key encipherment (wrap),
    // data encipherment (encrypt) and key agreement (derive).
    static uint8_t InferKeyUsage(bool verify, bool wrap, bool encrypt, bool derive);
    // True when both paths, made canonical, name a file strictly below the
    // folder.
    static bool IsBelowFolder(const char* file, const char* root);

    // ---- Configuration, product information, trace control ----------------------

    // "section:key" of a configuration name (kPlgConfig*): the value, or
    // false when missing, empty or the name lacks the second ':'.
    virtual bool GetConfigValue(int kind, const char* argument, std::string& text);
    // Local writes go to the file at once (an empty value deletes the key,
    // an empty key the section); a global write that changes something is
    // kept in the side file until ApplyConfig.
    virtual void SetConfigValue(int kind, const char* argument, const char* value);
    // Hands the side file to the companion program (removed afterwards) and
    // refreshes; 0, or 6 when the program could not be started.
    virtual int ApplyConfig();
    // Forgets the pending global changes of this engine, and their side
    // file.
    virtual void DiscardPendingConfig();
    virtual bool GetComponentConfig(const char* argument, std::string& text);
    virtual void SetComponentConfig(const char* argument, const char* value);
    // The component's ConfigProc with the command (17 apply, 18 restore);
    // 0 when the component or its export is missing.
    virtual int CallComponentConfig(const char* component, int command);
    virtual void SetCacheValue(const char* name, const char* value);
    virtual bool GetCacheValue(const char* name, std::string& text);
    virtual bool GetProtectedValue(const char* name, std::string& text);
    virtual bool GetErrorText(const char* argument, std::string& text);
    virtual bool GetVersionText(const char* argument, std::string& text);
    // "ProductInfo", "SupportInfo", "MachineInfo", "DeviceID",
    // "InstalledInfo", "ClipboardInfo", "CryptoEngine", "ConfigFileLocal",
    // "ConfigFileGlobal", "ClipboardText", "Allowed", "ProtectedMode".
    virtual bool GetInfoText(const char* argument, std::string& text);
    virtual bool GetInstalledInfo(std::string& text);
    // The trace file's path, or with content the Base64 of its last MiB.
    virtual bool GetTraceFile(bool content, std::string& text);
    virtual int SwitchTrace(bool on);
    virtual int ValidateInstallation();
    // A configuration in memory with the file's content (none: empty);
    // false for a name that is not a plain file.
    static bool OpenPrivateConfig(const std::string& path, CConfig& config);
    static bool SavePrivateConfig(const std::string& path, CConfig& config);

    // Rebuilds an enumeration item from the fields (';'-separated, from 0)
    // whose bits are set in the mask, each followed by ';', trailing ';'
    // removed; a missing field adds only its ';'.
    static std::string SelectFields(const std::string& item, uint32_t mask);

    // ---- Access control and audit --------------------------------------------

    // The entry checks of the four requests: a name of 1 to 256 characters
    // without control bytes (and for enumerations an index from 0 to 100),
    // then IsAccessAllowed; a refusal is traced with the name.  Only writes
    // hand a value to the decision.
    virtual bool CheckSetProperty(const char* name, const char* value);
    virtual bool CheckGetProperty(const char* name);
    virtual bool CheckEnumProperty(const char* name, const char* index);
    virtual bool CheckInvoke(const char* name);
    // Decides one request (kind: PlgAccessKind) of the page and writes its
    // audit line; with AccessFailMode 0 a refusal blocks the page for good.
    virtual bool IsAccessAllowed(int kind, const char* name, const char* value);
    // The level (0 to 3) the request needs: its first matching row's, 0 for
    // a name no row matches or a value the row refuses, 1 for a write that
    // leaves a flag as it is.
    virtual uint32_t GetAccessLevel(int kind, const char* name, const char* value);
    // Builds the four tables from the built-in ones and [Plugin] Access*,
    // and reads AccessFailMode; true when all four exist.
    virtual bool LoadAccessTables();
    virtual void FreeAccessTable(PlgAccessRule*& table);
    virtual void FreeAccessTables();
    // The value check of a write (set types 0 to 7); a null value passes
    // types 0, 6 and 7 as an empty text.
    static bool CheckValue(uint32_t type, uint32_t minimum, uint32_t maximum, const char* value);
    static bool IsBooleanText(const char* value);
    static bool IsNumberInRange(const char* value, uint32_t minimum, uint32_t maximum);
    static bool IsHexText(const char* value, uint32_t minimum, uint32_t maximum);
    static bool IsBase64Text(const char* value, uint32_t minimum, uint32_t maximum);
    static bool IsVersionText(const char* value);
    static bool IsPrintableText(const char* value, uint32_t minimum, uint32_t maximum);
    static bool IsWordText(const char* value, uint32_t minimum, uint32_t maximum);
    // Appends the request's line to the audit file ([Plugin] Audit).
    virtual void WriteAudit(int kind, const char* name, const char* value, bool blocked);

protected:
    // The handlers of the routes: the argument is the text after a prefix
    // (the whole name for a full name).
    typedef void (CPlg::*SetHandler)(const char* argument, const char* value);
    typedef bool (CPlg::*GetHandler)(const char* argument, std::string& text);
    typedef bool (CPlg::*EnumHandler)(const char* argument, int index, std::string& item);
    typedef int (CPlg::*InvokeHandler)(const char* argument);
    // One row of a dispatch list; a row without a handler is a name whose
    // part is not built: it answers as an unknown name.
    template <typename Handler> struct Route
    {
        const char* name;
        bool prefix;
        Handler handler;
    };
    template <typename Handler, size_t N>
    static const Route<Handler>* FindRoute(const Route<Handler> (&routes)[N], const char* name,
                                           const char** argument);

    // The engine's own property handlers.
    void SetWorkingDirectory(const char* argument, const char* value);
    void SetType(const char* argument, const char* value);
    void SetInvokeWait(const char* argument, const char* value);
    void SetInvokeThread(const char* argument, const char* value);
    void SetPinPad(const char* argument, const char* value);
    void SetEnumLimit(const char* argument, const char* value);
    void SetMaxResponse(const char* argument, const char* value);
    bool GetStringText(const char* argument, std::string& text);
    bool GetMoreResponse(const char* argument, std::string& text);
    bool GetExpandText(const char* argument, std::string& text);
    void SetActiveSlotProperty(const char* argument, const char* value);
    bool GetActiveSlot(const char* argument, std::string& text);
    bool GetLoggedIn(const char* argument, std::string& text);
    bool GetHasSlotEvent(const char* argument, std::string& text);
    bool GetTokenPresent(const char* argument, std::string& text);
    bool GetCertificatePresent(const char* argument, std::string& text);
    int InvokeRefresh(const char* argument);
    int InvokeRefreshInternal(const char* argument);
    int InvokeRefreshService(const char* argument);
    int InvokeIsRefreshing(const char* argument);
    int InvokeReset(const char* argument);
    int InvokeSign(const char* argument);
    int InvokeLoadData(const char* argument);
    // The data-object and encrypted-drive parts' names.
    void SetPrivateData(const char* argument, const char* value);
    void SetPrivateDataItem(const char* argument, const char* value);
    void SetPublicData(const char* argument, const char* value);
    void SetPublicDataItem(const char* argument, const char* value);
    bool GetPrivateDataItem(const char* argument, std::string& text);
    bool GetPublicDataItem(const char* argument, std::string& text);
    bool GetAttributeProperty(const char* argument, std::string& text);
    bool GetCryptProperty(const char* argument, std::string& text);
    bool EnumPrivateData(const char* argument, int index, std::string& item);
    bool EnumPublicData(const char* argument, int index, std::string& item);
    bool EnumObjectProperty(const char* argument, int index, std::string& item);
    bool EnumCryptDrive(const char* argument, int index, std::string& item);
    int InvokeCreateObject(const char* argument);
    int InvokeUpdateObject(const char* argument);
    int InvokeFindObject(const char* argument);
    int InvokeDestroyObject(const char* argument);
    int InvokeLogin(const char* argument);
    int InvokeCrypt(const char* argument);
    // The enrolment part's names.
    bool GetKeyDataProperty(const char* argument, std::string& text);
    bool GetRequestProperty(const char* argument, std::string& text);
    int InvokeCreateRequest(const char* argument);
    int InvokeGenerateKey(const char* argument);
    // The token, PIN and ePassport names.
    void SetTimeout(const char* argument, const char* value);
    void SetTokenText(const char* argument, const char* value);
    void SetSeed(const char* argument, const char* value);
    void SetPassportFile(const char* argument, const char* value);
    bool GetChallenge(const char* argument, std::string& text);
    bool GetRandomProperty(const char* argument, std::string& text);
    bool GetPasswordStatusProperty(const char* argument, std::string& text);
    int InvokeGenerateChallenge(const char* argument);
    int InvokeLogout(const char* argument);
    int InvokeChangePassword(const char* argument);
    int InvokeUnlockPassword(const char* argument);
    int InvokeInitToken(const char* argument);
    int InvokeResetToken(const char* argument);
    int InvokeResetUserData(const char* argument);
    int InvokeReadPassport(const char* argument);
    // A session for random numbers: the active slot's, else one on the
    // first slot with a token; 0 when none opens.
    CK_SESSION_HANDLE OpenRandomSession();
    // Hands the signer's "Data" to the module as the variable prefix + name;
    // true when it was set.
    bool HandDataToModule(const char* name);
    int InvokeValidatePassword(const char* argument);
    int InvokeCreateToken(const char* argument);
    int InvokeDeleteToken(const char* argument);
    int InvokeWriteCertificate(const char* argument);
    int InvokeDeleteCertificate(const char* argument);
    int InvokeWriteKey(const char* argument);
    int InvokeDeleteKey(const char* argument);
    int InvokeSetLocationData(const char* argument);
    int InvokeGetLocationData(const char* argument);
    // A "name|value" write of a data item (the value after the first '|').
    void SetDataItemPair(bool isPrivate, const char* value);
    // The signer's operations on the data.
    int InvokeVerify(const char* argument);
    int InvokeEncrypt(const char* argument);
    int InvokeDecrypt(const char* argument);
    int InvokeDigest(const char* argument);
    int InvokeDeriveKey(const char* argument);
    int InvokeViewCertificate(const char* argument);
    int InvokeCompress(const char* argument);
    int InvokeExpand(const char* argument);
    // The lists', configuration's and information names.
    bool GetTokenInfoProperty(const char* argument, std::string& text);
    bool EnumSlotProperty(const char* argument, int index, std::string& item);
    bool EnumTokenProperty(const char* argument, int index, std::string& item);
    bool EnumCertificateProperty(const char* argument, int index, std::string& item);
    bool EnumKeyProperty(const char* argument, int index, std::string& item);
    bool EnumLanguageProperty(const char* argument, int index, std::string& item);
    bool EnumComponentProperty(const char* argument, int index, std::string& item);
    bool EnumProfileProperty(const char* argument, int index, std::string& item);
    bool EnumLocalConfigKey(const char* argument, int index, std::string& item);
    bool EnumGlobalConfigKey(const char* argument, int index, std::string& item);
    int InvokeLoadContent(const char* argument);
    bool GetConfigProperty(const char* argument, std::string& text);
    bool GetLocalConfigProperty(const char* argument, std::string& text);
    bool GetGlobalConfigProperty(const char* argument, std::string& text);
    void SetConfigProperty(const char* argument, const char* value);
    void SetLocalConfigProperty(const char* argument, const char* value);
    void SetGlobalConfigProperty(const char* argument, const char* value);
    bool GetCacheProperty(const char* argument, std::string& text);
    void SetCacheProperty(const char* argument, const char* value);
    bool GetProtectedProperty(const char* argument, std::string& text);
    bool GetTraceFileProperty(const char* argument, std::string& text);
    void SetClipboardProperty(const char* argument, const char* value);
    int InvokeApplyConfig(const char* argument);
    int InvokeApplyComponentConfig(const char* argument);
    int InvokeRestoreComponentConfig(const char* argument);
    int InvokeTraceControl(const char* argument);
    int InvokeValidateInstallation(const char* argument);
    int InvokeService(const char* argument);
    // Files, messages, export and upgrade (plugin/CPlgFiles.cpp).
    void SetDialogSettings(const char* argument, const char* value);
    void SetCommandPath(const char* argument, const char* value);
    // "Title", "Text" and "Link" of the message box.
    void SetMessageProperty(const char* argument, const char* value);
    bool GetPathProperty(const char* argument, std::string& text);
    // "UpgradeInfo" + field name: that field of the update record.
    bool GetUpgradeInfoProperty(const char* argument, std::string& text);
    int InvokeBrowseFile(const char* argument);
    int InvokeView(const char* argument);
    int InvokeAction(const char* argument);
    int InvokeShowMessage(const char* argument);
    int InvokeExport(const char* argument);
    int InvokeUpgradeCheck(const char* argument);
    int InvokeUpgradeStart(const char* argument);
    // The folder chooser, or the open or save file dialog; the chosen path
    // becomes "Path" (and, for files, every part's "FileName", loaded as or
    // written from the signer's input data).  0, or 6 when nothing was
    // chosen or there are no dialog settings.
    int BrowseFile(bool folder, bool open);
    // The enrolment part's "FileName" opened with its viewer, else the input
    // data shown as a file of the type "FileType" (letters and digits, at
    // most 16) in the user's private folder; 0.
    int View();
    // The message box of "Text" (2 without), its settings forgotten after.
    int ShowMessage();
    // The current certificate (".cer") or the active soft token (".tkn") in
    // Base64 to the enrolment part's "FileName"; 0, else 6.
    int Export();

    // Traces a written value as the trace rules say.
    void TraceSetProperty(const char* name, const char* value);
    // Traces a read result.
    void TraceGetProperty(const char* name, const char* result);
    // Keeps the first MaxResponse characters of a long result and holds the
    // rest.
    void CutLongResult(std::string& text);
    // Makes text the last result (the old one wiped) and gives it out.
    const char* KeepResult(std::string&& text);
    void ForgetResult();
    // Closes the sessions of the session table, the object search and the
    // data-object part's remembered object.
    void CloseSessions();
    // The read of "InvokeResult", without the engine lock.
    const char* GetInvokeResultProperty(const char* name);
    // The worker thread's loop: each method handed to it runs through
    // RunAsyncInvoke, until StopAsyncWorker.
    void AsyncWorker();
    // Waits for a method on the worker to end (not from the worker).
    void WaitAsyncInvoke();
    // Waits for the method, then ends and joins the worker.
    void StopAsyncWorker();
    // Under the lock: a request that took the lock before a started
    // method's thread did lets that method run and end first.
    void AwaitAsyncInvoke(CriticalHold<CCritical>& hold);
    // The slot count of the client now (no token filter); -1 on failure.
    static int64_t CountClientSlots();
    // After a method: the slot list read again when the slot count changed
    // or the method changes tokens, then the wait for the agent.
    void AfterInvoke(const char* method, int result);
    // Makes the slot the active one of the engine, the enrolment part and
    // the signer.
    void SetActiveSlotCopies(uint64_t slot);
    static void Sleep(uint32_t milliseconds);
    // Methods that use a token's private key: their page's mode is decided
    // first, and the PIN asked unless that mode is "all".
    static bool IsPrivateKeyMethod(const char* name);
    // True when the folder may provide the module: a folder of the user or
    // of root that neither its group nor others may write.
    static bool IsTrustedFolder(const char* folder, std::string& resolved);

    static const Route<SetHandler> kSetRoutes[];
    static const Route<GetHandler> kGetRoutes[];
    static const Route<EnumHandler> kEnumRoutes[];
    static const Route<InvokeHandler> kInvokeRoutes[];

    // ---- Fields, in the order of the engine's record -------------------------

    uint64_t m_activeSlot = 0;
    // Read by the unlocked "InvokeResult" poll.
    std::atomic<bool> m_initialised{false};
    // This engine holds one C_Initialize of the process-wide client.
    bool m_pkcs11Here = false;
    CCritical m_lock;
    PlgDownloadCallback m_download = nullptr;
    void* m_downloadData = nullptr;
    PlgPostCallback m_post = nullptr;
    void* m_postData = nullptr;
    // The text of the last request that produced one.
    std::string m_lastResult;
    bool m_hasLastResult = false;
    // "Type" values that begin with "application" (at most 63 characters).
    std::string m_mimeType;
    // "WorkingDirectory" (at most 259 characters), ending with '/'.
    std::string m_workingDirectory;
    // [Plugin] Audit, expanded.
    std::string m_audit;
    UiWindow m_parent = 0;
    std::string m_profile;
    std::vector<uint64_t> m_slots;
    // The slot ids as the client last reported them, virtual slots
    // included: what a list read again is compared with.
    std::vector<uint64_t> m_reportedSlots;
    // One open session per slot of the list, 0 for none.
    std::vector<uint64_t> m_sessions;
    uint64_t m_searchSession = 0;
    std::vector<uint64_t> m_objects;
    std::string m_dialogSettings;
    std::string m_path;
    int32_t m_timeout = 0;
    std::string m_challenge;
    // "Password" (kept by the data-object part, unused here),
    // "NewPassword", "ConfirmPassword", "UnlockPassword".
    std::string m_passwords[4];
    // Read by the unlocked "InvokeResult" poll.
    std::atomic<bool> m_pinPad{false};
    // Components, slots, tokens, certificates, extended certificates.
    std::vector<std::string> m_cachedLists[5];
    uint32_t m_tokenSkip = 0;
    // The "Key" list, built at its index 0.
    std::vector<PlgKeyRecord> m_keys;
    // The page's global configuration changes, kept in the side file until
    // ApplyConfig; null while none is pending.
    std::unique_ptr<CConfig> m_pendingGlobal;
    uint32_t m_enumLimit = 0;
    uint64_t m_slotEvents = 0;
    uint32_t m_messageType = 0;
    std::string m_messageTitle;
    std::string m_messageText;
    bool m_messageLink = false;
    // The update record of UpgradeCheck, zeroed at creation and by each
    // check.
    std::unique_ptr<UpdateInfo> m_upgradeInfo = std::make_unique<UpdateInfo>();
    // The file the last save dialog returned: the one target "Export" takes
    // from a page that may not name local files.
    std::string m_savedFile;
    // "FileSOD", "FileCOM", "FileDG1", "FileDG2", "FilePicture".
    std::string m_passportFiles[5];
    int32_t m_invokeWait = 0;
    bool m_invokeThread = false;
    std::string m_pendingMethod;
    // The pending method asks a PIN that a PIN pad may take ("Login",
    // "ChangePassword", "UnlockPassword", "Decrypt", "Sign").
    std::atomic<bool> m_pendingPinMethod{false};
    // The engine's worker, started by the first asynchronous method and
    // ended at Finalize: it waits for a job or the stop.
    std::thread m_asyncThread;
    std::mutex m_workerLock;
    std::condition_variable m_workerWake;
    bool m_workerJob = false;
    bool m_workerStop = false;
    // The thread runs the method.  The result is stored (release) before
    // this is cleared, so a reader that sees it clear (acquire) reads the
    // final result.
    std::atomic<bool> m_asyncRunning{false};
    std::atomic<int32_t> m_asyncResult{0};
    // The text of the last "InvokeResult" read (under m_accessLock).
    std::string m_invokeResultText;
    // Get, Set, Enum and Invoke tables, built on first use.
    PlgAccessRule* m_accessTables[4] = {};
    uint32_t m_accessFailMode = 1;
    int32_t m_maxResponse = 0;
    std::string m_remainder;
    bool m_hasRemainder = false;
    // The access decisions, which the one unlocked read ("InvokeResult")
    // makes too.
    CCritical m_accessLock;
};
