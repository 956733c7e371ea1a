// The entry points of the bound LDAP library, shared by the binding
// (agent/Ldap.cpp) and the search (agent/LdapSearch.cpp).  The declarations
// follow the library's plain char interface: a message and the attribute
// walk's state are opaque, a value is a length and bytes.
#pragma once

#include "agent/Ldap.h"

#include "foundation/util/StringUtil.h"

#include <sys/time.h>

#include <cstring>

struct LdapMessage;
struct LdapBerElement;

// OpenLDAP's struct berval.
struct LdapValue
{
    unsigned long length;
    char* bytes;
};

// The message type of a search entry.
constexpr int kLdapSearchEntry = 0x64;
// ldap_result: one message at a time.
constexpr int kLdapMessageOne = 0;

struct LdapEntries
{
    LdapConnection* (*open)(const char* host, int port) = nullptr;
    int (*unbind)(LdapConnection* connection) = nullptr;
    int (*setOption)(LdapConnection* connection, int option, const void* value) = nullptr;
    int (*search)(LdapConnection* connection, const char* base, int scope, const char* filter,
                  char** attributes, int attributesOnly) = nullptr;
    int (*result)(LdapConnection* connection, int messageId, int all, timeval* timeout,
                  LdapMessage** message) = nullptr;
    int (*msgFree)(LdapMessage* message) = nullptr;
    LdapMessage* (*firstEntry)(LdapConnection* connection, LdapMessage* message) = nullptr;
    LdapMessage* (*nextEntry)(LdapConnection* connection, LdapMessage* entry) = nullptr;
    int (*countEntries)(LdapConnection* connection, LdapMessage* message) = nullptr;
    char* (*firstAttribute)(LdapConnection* connection, LdapMessage* entry, LdapBerElement** walk) = nullptr;
    char* (*nextAttribute)(LdapConnection* connection, LdapMessage* entry, LdapBerElement* walk) = nullptr;
    LdapValue** (*getValuesLen)(LdapConnection* connection, LdapMessage* entry, const char* name) = nullptr;
    void (*valueFreeLen)(LdapValue** values) = nullptr;
    // Not required: the calls that free an attribute name and the walk.
    void (*memFree)(void* block) = nullptr;
    void (*berFree)(LdapBerElement* walk, int freeBuffer) = nullptr;
    // Not required: a connection by URI (LDAP over TLS).
    int (*initialize)(LdapConnection** connection, const char* uri) = nullptr;
};

// A copy of the bound entry points (all null while unbound).
LdapEntries LdapBoundEntries();

// True when text begins with word, compared without case.
inline bool LdapBeginsNoCase(const char* text, const char* word)
{
    return StrCompareNoCaseN(text, word, std::strlen(word)) == 0;
}
