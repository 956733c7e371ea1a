// Users and security identifiers, process identities and security
// descriptors: the stand-in for the SID, token, account lookup,
// CreateProcessAsUser and SDDL functions of advapi32.  Windows SIDs are
// synthesised from the Unix ids in the form Samba and Windows use for Unix
// accounts: "S-1-22-1-<uid>" for a user and "S-1-22-2-<gid>" for a group.
// User names come from the password database (getpwuid_r), so NSS sources
// such as LDAP count too.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

std::string SecurityUserSid(uid_t uid);
std::string SecurityGroupSid(gid_t gid);
// The SID of the calling process's real user.
std::string SecurityCurrentUserSid();
// Reads a SID text made by the functions above; false for any other text.
bool SecurityParseSid(const char* text, bool* isGroup, uint32_t* id);

// The login name of a user; false when the database has no entry.
bool SecurityUserName(uid_t uid, std::string& name);
// The login name of the calling process's real user.
bool SecurityCurrentUserName(std::string& name);
// The full name (first field of the GECOS entry); false when empty or none.
bool SecurityUserFullName(uid_t uid, std::string& name);

// ---- Binary SIDs ---------------------------------------------------------------

// A SID in the Windows layout: revision, count of sub-authorities, the
// 48-bit identifier authority (big-endian) and the sub-authorities.  Only
// the first subAuthorityCount entries of subAuthority are used.
#define SECURITY_MAX_SUB_AUTHORITIES 15
struct SecuritySid
{
    uint8_t revision;
    uint8_t subAuthorityCount;
    uint8_t authority[6];
    uint32_t subAuthority[SECURITY_MAX_SUB_AUTHORITIES];
};

// The bytes the SID takes in the Windows layout (8 + 4 a sub-authority); 0
// for null or a count above 15.
size_t SecuritySidLength(const SecuritySid* sid);
// S-1-22-1-<uid> and S-1-22-2-<gid> in the binary form.
SecuritySid SecurityUserSidOf(uid_t uid);
SecuritySid SecurityGroupSidOf(gid_t gid);
// The SID of an account name: a user of the password database, else a group
// of the group database.  False (errno ENOENT) when neither has the name.
bool SecurityLookupAccountName(const char* name, SecuritySid& sid);

// ---- Tokens ----------------------------------------------------------------------

// The identity a process runs with, as a token holds it.
struct SecurityToken
{
    uid_t uid;
    gid_t gid;
};

// The calling process's real user and group.
SecurityToken SecurityOwnToken();
// The real user and group of another process (from /proc/<id>/status);
// false when the process is gone or cannot be read.
bool SecurityProcessToken(pid_t pid, SecurityToken& token);
// True when the caller may act for the account of the SID: it is the
// caller's own user, or the caller runs with the rights of the
// administrator (effective uid 0), who may act for every account.
bool SecurityMayActFor(const SecuritySid& sid);

// Starts a program (argument vector, never a shell) without waiting for it,
// so that it leaves no child behind: the CreateProcess/CreateProcessAsUser
// stand-in.  A path without "/" is looked up in the folders of PATH.  The
// program inherits no descriptor beyond standard input, output and error.
// With a token that differs from the caller's identity the program runs as
// that user: supplementary groups, group and user (real, effective, saved)
// are all switched before the program runs, and when any step fails the
// program is not run at all; a caller without the right to switch users
// therefore gets EPERM, never a program with a mixed identity.  True when
// the program was executed; false with errno otherwise.
bool SecurityStartProcess(const SecurityToken* token, const char* path,
                          const std::vector<std::string>& arguments);

// ---- Security descriptors ----------------------------------------------------------

// The mode of every named object shared between the processes of one user:
// read and write for the owner and nobody else.
constexpr mode_t kSecurityOwnerOnlyMode = 0600;

// A security descriptor as this layer keeps it: the owner and the mode that
// objects made with it get.  Named objects are per user here, so every
// access an SDDL text grants (to Local Service, administrators, interactive
// users, ...) maps to the owner alone: the mode is always owner-only.
struct SecurityDescriptor
{
    uint32_t revision;
    uid_t owner;
    mode_t mode;
};

// The Windows record that carries a descriptor to the object calls (24 bytes).
struct SECURITY_ATTRIBUTES
{
    uint32_t nLength;
    void* lpSecurityDescriptor;
    int32_t bInheritHandle;
};

// Converts an SDDL text (revision 1) into a descriptor owned by the caller's
// effective user.  Components "O:", "G:", "D:" and "S:" are read; an ACE is
// "(type;flags;rights;object;inherit-object;trustee)" with type A, D, AU or
// AL, rights of two-letter codes or a 0x number, and a trustee of a known
// two-letter alias or an "S-" text.  False (errno EINVAL) for any other
// text or revision.
bool SecurityDescriptorFromSddl(const char* sddl, uint32_t revision, SecurityDescriptor& descriptor);
