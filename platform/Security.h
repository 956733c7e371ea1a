// Users and security identifiers.  Windows SIDs are synthesised from the
// Unix ids in the form Samba and Windows use for Unix accounts: "S-1-22-1-<uid>"
// for a user and "S-1-22-2-<gid>" for a group.  User names come from the
// password database (getpwuid_r), so NSS sources such as LDAP count too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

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
