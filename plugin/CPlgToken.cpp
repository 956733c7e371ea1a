// The engine's token operations on the active slot: log in and out, change
// and unblock the PIN, the PIN warnings, the card challenge, random numbers,
// token initialisation and reset, and the reset of the user's data.
#include "plugin/CPlg.h"

#include "client/CWrapperPkcs11.h"
#include "client/ShowDialogParams.h"
#include "client/SlotHelpers.h"
#include "client/TokenInit.h"
#include "der/x509/CCertificate.h"
#include "dialogs/DlgChangePin.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Programs.h"
#include "foundation/helper/ProtectedMode.h"
#include "foundation/helper/SoftTokenPosition.h"
#include "foundation/helper/TextList.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceControl.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// The vendor code of a confirmation that differs from the new PIN.
constexpr int kPinsNotEqual = static_cast<int>(0x80000002);
// The token time-out of a challenge when "Timeout" is 0.
constexpr CK_ULONG kChallengeTimeout = 600;

// The slots of the engine's soft tokens start here.
constexpr uint64_t kFirstSoftTokenSlot = 100;

// These values index m_passwords, so a changed number would point SetTokenText and the PIN
// operations at different entries. The login password has no name here, because it is read through
// CPlgObject::Password().
enum PasswordIndex
{
    kNewPassword = 1,
    kConfirmPassword = 2,
    kUnlockPassword = 3,
};

// An empty PIN becomes a null pointer instead of a pointer to an empty text. In PKCS #11 a null
// PIN is how a caller leaves the entry to a token with a protected authentication path. The const
// is cast away because the interface takes non-const bytes.
CK_UTF8CHAR* PinBytes(const std::string& text)
{
    return text.empty() ? nullptr : reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text.data()));
}

} // namespace

// ---- Properties ------------------------------------------------------------------

void CPlg::SetTimeout(const char*, const char* value)
{
    m_timeout = StrToInt(value);
}

// One setter serves several property names: three of them select an entry of m_passwords, and any
// other name falls through to m_profile. A new secret therefore needs its own branch, or its text
// would end up as the profile. The value must not be null, since it is assigned to a std::string.
void CPlg::SetTokenText(const char* name, const char* value)
{
    std::string* target = nullptr;
    if (StrCompareNoCase(name, "NewPassword") == 0)
        target = &m_passwords[kNewPassword];
    else if (StrCompareNoCase(name, "ConfirmPassword") == 0)
        target = &m_passwords[kConfirmPassword];
    else if (StrCompareNoCase(name, "UnlockPassword") == 0)
        target = &m_passwords[kUnlockPassword];
    else
        target = &m_profile;
    // The old text is wiped before the assignment, because the assignment may reuse or release the
    // buffer and leave parts of an earlier PIN in memory.
    SecureWipeText(*target);
    *target = value;
}

// A setter has no result, so the status returned by SeedRandom does not reach whoever wrote the
// property.
void CPlg::SetSeed(const char*, const char* value)
{
    SeedRandom(value);
}

// Reading does not use the challenge up: it stays until DropChallenge or the next
// GenerateChallenge wipes it. Without one, false is returned and the caller's text is left alone.
bool CPlg::GetChallenge(const char*, std::string& text)
{
    if (m_challenge.empty())
        return false;
    text = m_challenge;
    return true;
}

// Nothing is cached here, so each read opens a session and draws a new number.
bool CPlg::GetRandomProperty(const char*, std::string& text)
{
    return GetRandom(text);
}

bool CPlg::GetPasswordStatusProperty(const char*, std::string& text)
{
    return GetPasswordStatus(text);
}

int CPlg::InvokeGenerateChallenge(const char*)
{
    return GenerateChallenge();
}

int CPlg::InvokeLogout(const char*)
{
    return Logout();
}

int CPlg::InvokeChangePassword(const char*)
{
    return ChangePassword(false);
}

int CPlg::InvokeUnlockPassword(const char*)
{
    return ChangePassword(true);
}

int CPlg::InvokeInitToken(const char*)
{
    return InitToken();
}

int CPlg::InvokeResetToken(const char*)
{
    return ResetToken();
}

int CPlg::InvokeResetUserData(const char*)
{
    return ResetUserData();
}

// ---- Login and logout ------------------------------------------------------------

int CPlg::Login()
{
    // IsLoggedIn hands back the address of the stored session handle, not a copy, so that writing
    // 0 through it further down really forgets the session. An existing login is just traced and
    // the login below is still attempted.
    uint64_t* session = nullptr;
    uint64_t slot = 0;
    if (IsLoggedIn(&session, &slot))
        TraceWrite("Plg - Already logged in");
    if (!session || !*session)
    {
        TraceWrite("Plg - No token available");
        return 224;
    }
    CK_TOKEN_INFO info{};
    // PIN pad entry needs both the m_pinPad setting and a token that reports a protected
    // authentication path. The token is asked only when the setting is on, and a failed query
    // counts as no PIN pad.
    const bool pinPad = m_pinPad && WrapperPkcs11().C_GetTokenInfo(slot, &info) == CKR_OK &&
                        (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH);
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    // The certificate is optional: without one, or when its encoding cannot be had, the login goes
    // ahead with a null pointer in its place.
    if (!m_certificate || !m_certificate->GetEncoding(&der, &length))
        der = nullptr;
    const CK_RV rv = CPlgObject::Login(*session, der, length, pinPad);
    // A session the module no longer knows is opened anew by the next
    // request.
    if (rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED)
        *session = 0;
    // The challenge goes whatever the login returned, so a failed attempt needs a new
    // GenerateChallenge before the next try.
    DropChallenge();
    return static_cast<int>(rv);
}

int CPlg::Logout()
{
    uint64_t* session = nullptr;
    if (IsLoggedIn(&session, nullptr) && session)
    {
        CWrapperPkcs11& p11 = WrapperPkcs11();
        // Logout has to come before the close, since it needs a valid handle. Both results are
        // ignored and the stored handle is zeroed regardless, so a token that has been pulled out
        // still ends as logged out here. The method returns 0 even when nobody was logged in.
        p11.C_Logout(*session);
        p11.C_CloseSession(*session);
        *session = 0;
    }
    else
        TraceWrite("Plg - Not logged in");
    DropChallenge();
    return 0;
}

// ---- PIN change and unblock ------------------------------------------------------

int CPlg::ChangePassword(bool unlock)
{
    // The two operations differ in their first secret: an unblock takes UnlockPassword, a change
    // takes the current password. These are references, not copies, so the members must keep their
    // values until the PIN call is done.
    const std::string& oldPin = unlock ? m_passwords[kUnlockPassword] : CPlgObject::Password();
    const std::string& newPin = m_passwords[kNewPassword];
    const std::string& confirm = m_passwords[kConfirmPassword];
    if (!m_activeSlot)
    {
        TraceWrite("Plg - Active slot not specified");
        return 6;
    }
    // The dialog is shown only when all three texts are empty. With just the new PIN set, for
    // example, the code goes on to the token and passes the old PIN as null.
    if (oldPin.empty() && newPin.empty() && confirm.empty())
    {
        ShowDialogParams params{};
        params.slotId = m_activeSlot;
        const int shown = unlock ? DlgUnlockPin(0, &params) : DlgChangePin(0, &params);
        // The dialog parameters have room for a PIN, so that field is wiped before the structure
        // leaves scope.
        SecureWipe(params.pin, sizeof params.pin);
        DropChallenge();
        // The dialog changes the PIN itself: its OK (or a link action that
        // ran in its place) is success, a cancel or a failed change is not.
        return shown == 2 ? 1 : 0;
    }
    // The confirmation is optional: an empty one skips the comparison. The check comes before any
    // session is opened, so a mismatch costs no PIN attempt on the token.
    if (!confirm.empty() && confirm != newPin)
    {
        TraceWrite("Plg - New and confirm password not equal");
        return kPinsNotEqual;
    }
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_SESSION_HANDLE session = 0;
    CK_RV rv =
        p11.C_OpenSession(m_activeSlot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK)
    {
        TraceWrite("Plg - Failed to open session for slot %d", static_cast<int>(m_activeSlot));
        return static_cast<int>(rv);
    }
    bool loggedIn = false;
    // C_SetPIN without a login changes the normal user's PIN, so a login is needed first only for
    // another user type. An unblock does without it, as the unlock PIN is passed in the call
    // itself.
    if (!unlock && CPlgObject::UserType() != CKU_USER)
    {
        rv = CPlgObject::Login(session, nullptr, 0, false);
        // PKCS #11 shares the login state among all sessions an application has with a token. An
        // existing login is therefore good enough, but loggedIn stays false so that the logout
        // below does not end a login this method did not make.
        if (rv == CKR_USER_ALREADY_LOGGED_IN)
            rv = CKR_OK;
        else if (rv == CKR_OK)
            loggedIn = true;
    }
    // This is reached with CKR_OK either because no login was needed or because it worked. A login
    // error skips the PIN call, and falls through to the clean-up and the return.
    if (rv == CKR_OK)
    {
        const CK_ULONG oldLength = static_cast<CK_ULONG>(oldPin.size());
        const CK_ULONG newLength = static_cast<CK_ULONG>(newPin.size());
        rv = unlock ? p11.C_UnlockPIN(session, PinBytes(oldPin), oldLength, PinBytes(newPin), newLength)
                    : p11.C_SetPIN(session, PinBytes(oldPin), oldLength, PinBytes(newPin), newLength);
        if (rv != CKR_OK)
            TraceWrite(unlock ? "Plg - Failed to unlock password for slot %d"
                              : "Plg - Failed to change password for slot %d",
                       static_cast<int>(m_activeSlot));
        else if (m_activeSlot >= kFirstSoftTokenSlot && HelperIsProtectedMode())
            HelperRefresh(0);
        if (loggedIn)
            p11.C_Logout(session);
    }
    p11.C_CloseSession(session);
    DropChallenge();
    return static_cast<int>(rv);
}

int CPlg::InvokeReadPassport(const char*)
{
    return ReadPassport();
}

bool CPlg::GetPasswordStatus(std::string& text)
{
    CK_TOKEN_INFO info{};
    // Without an initialised user PIN the remaining PIN flags say nothing useful, so no status is
    // given.
    if (!m_activeSlot || WrapperPkcs11().C_GetTokenInfo(m_activeSlot, &info) != CKR_OK ||
        !(info.flags & CKF_USER_PIN_INITIALIZED))
        return false;
    // The flags are tested from worst to mildest because a token may set several at once. With
    // both the low count and the final try set, the id is 1580 and not 1579. With none set it
    // stays 0 and the method returns false, leaving the caller's text untouched.
    uintptr_t id = 0;
    if (info.flags & CKF_USER_PIN_LOCKED)
        id = 2009;
    else if (info.flags & CKF_USER_PIN_FINAL_TRY)
        id = 1580;
    else if (info.flags & CKF_USER_PIN_COUNT_LOW)
        id = 1579;
    char buffer[256] = {};
    if (!id || !LanguageGetString(id, buffer, sizeof buffer) || !buffer[0])
        return false;
    text = buffer;
    return true;
}

// ---- Challenge and random numbers ------------------------------------------------

int CPlg::GenerateChallenge()
{
    // The old challenge is wiped first, so a failure further down cannot leave a stale one to be
    // read as the new one.
    SecureWipeText(m_challenge);
    CWrapperPkcs11& p11 = WrapperPkcs11();
    const CK_ULONG timeout =
        m_timeout ? static_cast<CK_ULONG>(static_cast<uint32_t>(m_timeout)) : kChallengeTimeout;
    // The time-out is set before the challenge is requested and stays in force after success.
    // DropChallenge sets it back to 0 later; if the session or the challenge fails, the end of
    // this method does so.
    CK_RV rv = p11.C_SetTokenTimeout(m_activeSlot, timeout);
    if (rv != CKR_OK)
    {
        TraceWrite("Plg - Failed to set token timeout");
        return static_cast<int>(rv);
    }
    CK_SESSION_HANDLE session = 0;
    rv = p11.C_OpenSession(m_activeSlot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK)
        TraceWrite("Plg - Failed to open session for challenge");
    else
    {
        uint8_t challenge[8] = {};
        CK_ULONG length = sizeof challenge;
        rv = p11.C_GenerateChallenge(session, challenge, &length);
        // The length is checked as well as the status, because HexEncode would read past the
        // 8-byte buffer if the module reported more. Such a reply is turned into CKR_GENERAL_ERROR
        // so that the caller does not see success without a challenge.
        if (rv != CKR_OK || length > sizeof challenge)
        {
            TraceWrite("Plg - Failed to generate challenge");
            if (rv == CKR_OK)
                rv = CKR_GENERAL_ERROR;
        }
        else
        {
            // Two digits per byte and the final zero: 8 bytes give 16 digits in a buffer of 17.
            char hex[2 * sizeof challenge + 1] = {};
            HexEncode(challenge, length, hex, sizeof hex);
            m_challenge = hex;
            SecureWipe(hex, sizeof hex);
        }
        SecureWipe(challenge, sizeof challenge);
        p11.C_CloseSession(session);
    }
    if (rv != CKR_OK)
        p11.C_SetTokenTimeout(m_activeSlot, 0);
    return static_cast<int>(rv);
}

// An empty m_challenge means there is no time-out to take back, so repeated calls cost nothing.
// The time-out is reset on the slot that is active now, so a challenge has to be dropped before
// m_activeSlot changes.
void CPlg::DropChallenge()
{
    if (m_challenge.empty())
        return;
    SecureWipeText(m_challenge);
    WrapperPkcs11().C_SetTokenTimeout(m_activeSlot, 0);
}

// Tries the active slot first and then a slot found by its flags, so random numbers do not depend
// on a chosen slot. It returns 0, which is no valid PKCS #11 handle, when neither opens. The
// caller owns the session and must close it.
CK_SESSION_HANDLE CPlg::OpenRandomSession()
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_SESSION_HANDLE session = 0;
    if (m_activeSlot && p11.C_OpenSession(m_activeSlot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr,
                                          &session) == CKR_OK)
        return session;
    CK_SLOT_ID slot = 0;
    if (HelperPkcs11FindSlotByFlags(true, false, &slot) &&
        p11.C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK)
        return session;
    return 0;
}

// The seed is the text's own bytes up to its final zero, with no decoding: "0a1b" seeds four
// bytes, not two.
int CPlg::SeedRandom(const char* value)
{
    const CK_SESSION_HANDLE session = OpenRandomSession();
    if (!session)
    {
        TraceWrite("Plg - Failed to open session for random seed");
        return 224;
    }
    CWrapperPkcs11& p11 = WrapperPkcs11();
    const CK_RV rv = p11.C_SeedRandom(session, reinterpret_cast<CK_BYTE*>(const_cast<char*>(value)),
                                      static_cast<CK_ULONG>(std::strlen(value)));
    p11.C_CloseSession(session);
    return static_cast<int>(rv);
}

bool CPlg::GetRandom(std::string& text)
{
    const CK_SESSION_HANDLE session = OpenRandomSession();
    if (!session)
    {
        TraceWrite("Plg - Failed to open session for random");
        return false;
    }
    CWrapperPkcs11& p11 = WrapperPkcs11();
    // Eight random bytes become 16 hex digits. The caller's text is written only after the module
    // has succeeded.
    uint8_t random[8] = {};
    const CK_RV rv = p11.C_GenerateRandom(session, random, sizeof random);
    p11.C_CloseSession(session);
    if (rv != CKR_OK)
        return false;
    char hex[2 * sizeof random + 1] = {};
    HexEncode(random, sizeof random, hex, sizeof hex);
    text = hex;
    return true;
}

// ---- Token initialisation and reset ----------------------------------------------

bool CPlg::HandDataToModule(const char* name)
{
    // The result tells whether the module really received the data, and ResetToken picks its
    // clean-up by it. The variable's name is built from the given one by MakePrefixedName, so
    // setting and clearing must use the same name.
    if (m_input.empty())
        return false;
    char variable[32] = {};
    if (!MakePrefixedName(name, variable))
        return false;
    // The input is copied to get the final zero a C string needs, which also means the module sees
    // it only up to a zero byte within it. The copy is wiped once it has been handed over.
    std::string value(m_input.begin(), m_input.end());
    WrapperPkcs11().C_SetVariable(variable, value.c_str());
    SecureWipeText(value);
    return true;
}

int CPlg::InitToken()
{
    HandDataToModule("init");
    // Here the Password property is the security officer's PIN, not the user's, and it is
    // required.
    const std::string& soPin = CPlgObject::Password();
    if (soPin.empty())
    {
        TraceWrite("Plg - Parameter 'Password' not specified");
        return 6;
    }
    const CK_RV rv = HelperPkcs11InitToken(m_activeSlot, m_profile.c_str(), soPin.c_str(),
                                           m_passwords[kUnlockPassword].c_str(), m_tokenLabel.c_str());
    if (rv != CKR_OK)
        TraceWrite("Plg - InitToken failed for profile '%s'", m_profile.c_str());
    return static_cast<int>(rv);
}

int CPlg::ResetToken()
{
    const bool handed = HandDataToModule("reset");
    const std::string& pin = CPlgObject::Password();
    // The PIN is optional for a reset, unlike in InitToken: an empty one is passed on as null.
    const CK_RV rv = HelperPkcs11ResetToken(m_activeSlot, pin.empty() ? nullptr : pin.c_str());
    if (rv != CKR_OK)
        TraceWrite("Plg - ResetToken failed");
    // Data handed over for this reset is cleared again, whether the reset worked or not, so that a
    // later one does not find it. The status returned is still that of the reset; the clean-up
    // does not change it.
    if (handed)
    {
        char variable[32] = {};
        if (MakePrefixedName("reset", variable))
            WrapperPkcs11().C_SetVariable(variable, "");
    }
    else
    {
        CConfig config;
        if (config.OpenLocal(1, false) == CKR_OK)
        {
            config.Delete("Reset", nullptr);
            config.Close(true);
        }
    }
    return static_cast<int>(rv);
}

// ---- The user's data ---------------------------------------------------------------

namespace
{

// Removes the trace file only when it is a regular file of the user (a
// link or another user's file planted under its name stays).
void RemoveOwnFile(const char* path)
{
    struct stat info
    {
    };
    // lstat describes a link itself and not its target, so a link fails the regular-file test and
    // is not removed.
    if (lstat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid())
        unlink(path);
}

// The configuration's bytes, read without following a link; false when it
// cannot be read.
bool ReadOwnFile(const std::string& path, std::string& bytes)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a link. The type is then
    // checked on the open descriptor, so the file tested is the file read.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info
    {
    };
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char buffer[8192];
    while (ok)
    {
        // The file is read in pieces until read returns 0. After an error, bytes may hold the part
        // read so far, so it is to be used only when the result is true.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0)
            ok = false;
        else if (n == 0)
            break;
        else
            bytes.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

// The soft-token registrations and [Temp] deleted from the configuration
// file (left as it is when it is no configuration).
void DropRegistrations(const std::string& path)
{
    CConfig config;
    if (config.Open(1, path.c_str()) != CKR_OK)
        return;
    // The positions are collected before anything is deleted, so the search runs on an unchanged
    // configuration. It starts at 1 and stops at the first position that yields nothing, or after
    // 999.
    std::vector<int> positions;
    char registered[1024];
    for (int position = 1;
         position < 1000 && HelperGetSoftTokenPosition(config, position, registered, sizeof registered);
         ++position)
        positions.push_back(position);
    char section[128] = {};
    char product[64] = {};
    if (HelperSoftTokenSection(section, sizeof section, product, sizeof product))
        for (const int position : positions)
            config.Delete(section, std::to_string(position).c_str());
    config.Delete("Temp", nullptr);
    config.Close(true);
}

// Deletes everything in the folder but the one entry.
void EmptyFolderBut(const std::string& folder, const std::string& keep)
{
    char** entries = nullptr;
    const size_t count = HelperFindFiles(folder.c_str(), "*", &entries);
    for (size_t i = 0; i < count; ++i)
    {
        const std::string entry = entries[i];
        const std::string name = entry.substr(entry.find_last_of('/') + 1);
        if (name == "." || name == ".." || entry == keep)
            continue;
        struct stat info
        {
        };
        // lstat keeps a link to a folder from being taken for the folder: the link itself is
        // unlinked and its target stays. An entry that cannot be examined is skipped.
        if (lstat(entry.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode))
            HelperDeletePath(entry.c_str());
        else
            unlink(entry.c_str());
    }
    StrListFree(&entries);
}

} // namespace

int CPlg::ResetUserData()
{
    // The refusal comes before the first deletion, so in protected mode nothing has been touched.
    // After this point failed steps are traced or passed over, and the method still returns 0.
    if (HelperIsProtectedMode())
    {
        TraceWrite("Plg - Unable to reset will running in protected mode");
        return 1;
    }
    char trace[1024] = {};
    bool served = false;
    if (TraceGetFile(trace, sizeof trace, false, &served) && trace[0])
    {
        TraceWrite("Plg - Reset %s trace", served ? "server" : "user");
        RemoveOwnFile(trace);
    }
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_ULONG count = 0;
    std::vector<CK_SLOT_ID> slots;
    // The usual two calls: the first gives the count, the second fills the list. The second may
    // report fewer slots, hence the second resize, and if it fails the list ends up empty and no
    // token is reset.
    if (p11.C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK && count)
    {
        slots.resize(count);
        if (p11.C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK)
            count = 0;
        slots.resize(count);
    }
    for (const CK_SLOT_ID slot : slots)
    {
        // Slots below 100 are not soft tokens and keep their contents: of slots 1, 100 and 101,
        // the last two are reset. This runs before the folder is emptied, while the registrations
        // are still in place.
        if (slot < kFirstSoftTokenSlot)
            continue;
        if (p11.C_InitToken(slot, nullptr, 0, nullptr) == CKR_OK)
            TraceWrite("Plg - Slot %u reset", static_cast<uint32_t>(slot));
        else
            TraceWrite("Plg - Reset slot %u failed", static_cast<uint32_t>(slot));
    }
    char folder[1024] = {};
    if (OsGetUserDataFolder(folder, sizeof folder) && HelperFileExists(folder))
    {
        TraceWrite("Plg - Reset user application data");
        std::string base = folder;
        if (base.back() != '/')
            base += '/';
        char name[32] = {};
        MakePrefixedName(".cfg", name);
        const std::string path = base + name;
        // The edited copy lives beside the configuration, owner-only, and
        // replaces it only once it is whole: a failure at any step keeps the
        // configuration as it was.
        std::string bytes;
        // mkstemp replaces the six X in this string, so afterwards copy holds the real file name.
        // Being in the same folder as the configuration, the copy can take its place with a plain
        // rename.
        std::string copy = base + "." + name + ".XXXXXX";
        const bool read = ReadOwnFile(path, bytes);
        const int fd = read ? mkstemp(copy.data()) : -1;
        bool written = fd >= 0;
        // write may take less than it was offered, so the loop goes on from done: if 4096 of 10000
        // bytes were taken, the next call offers the remaining 5904. A result of 0 or less ends it
        // as failed, while an empty configuration passes without a single write.
        for (size_t done = 0; written && done < bytes.size();)
        {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            written = n > 0;
            done += written ? static_cast<size_t>(n) : 0;
        }
        if (fd >= 0)
            written = fsync(fd) == 0 && close(fd) == 0 && written;
        if (written)
        {
            DropRegistrations(copy);
            EmptyFolderBut(base, copy);
            HelperCreatePath(base.c_str());
            if (rename(copy.c_str(), path.c_str()) != 0)
                unlink(copy.c_str());
        }
        else if (read)
        {
            // The configuration could not be copied: nothing is deleted.
            if (fd >= 0)
                unlink(copy.c_str());
            TraceWrite("Plg - Reset user application data failed");
        }
        else
        {
            // With no configuration that could be read there is nothing to carry over, so the
            // folder is emptied without an exception.
            EmptyFolderBut(base, std::string());
            HelperCreatePath(base.c_str());
        }
        char virtualized[1024] = {};
        if (HelperGetVirtualizedPath(folder, virtualized, sizeof virtualized, nullptr) &&
            HelperFileExists(virtualized))
        {
            TraceWrite("Plg - Reset virtualized user application data");
            HelperDeletePath(virtualized);
        }
    }
    Refresh(2);
    Reset();
    return 0;
}
