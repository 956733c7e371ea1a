// LDAP directories of the main library: the process-wide binding of the
// system's LDAP client library (OpenLDAP's, loaded at run time by the file
// name of [Directory Library] Name), connections by host and port or by a
// configured server text, the search that hands every value of one
// attribute to a callback, the list of directories configured under
// [Directory] of the global configuration, the filter templates filled in
// from a card certificate, and the key digest that groups certificates by
// their public key (agent/CertificateTree.h).
//
// The binding is counted: LdapLoad takes one reference, LdapRelease gives
// one back and unloads the library at zero.  Every connection that LdapOpen
// answers holds one reference; whoever owns a connection closes it with
// LdapClose, which unbinds it and releases that reference.
//
// The directory list holds only directories whose connection is open, in
// configuration order, each with one reference of the binding.  One lock
// guards building, walking and freeing it, and a walk holds it for all of
// its searches, so a walk never meets a half-built or freed list.
//
// The configured directories are plain LDAP: only "ldap://" server texts
// (or texts without a scheme) are taken for them.  LdapOpenTls opens LDAP
// over TLS for the downloads of "ldaps://" URLs.
//
// Trace lines use the component word "Ldap".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class CCertificate;

// A connection of the LDAP library (its LDAP handle).
struct LdapConnection;

// The room of the server, base and filter texts of a directory, terminator
// included.
constexpr size_t kLdapFieldRoom = 256;
// The room of an entry description, terminator included.
constexpr size_t kLdapDescriptionRoom = 256;
// Size of a key digest.
constexpr size_t kLdapDigestSize = 20;
// The port of a server text that names none.
constexpr int kLdapDefaultPort = 389;
// How many [Directory] keys are looked at.
constexpr uint32_t kLdapMaxDirectories = 100;

// Search scopes.
constexpr int kLdapScopeBase = 0;
constexpr int kLdapScopeOneLevel = 1;
constexpr int kLdapScopeSubtree = 2;

// One configured directory.
struct LdapDirectory
{
    char server[kLdapFieldRoom] = {};
    char base[kLdapFieldRoom] = {};
    char filter[kLdapFieldRoom] = {};
    LdapConnection* connection = nullptr;
    LdapDirectory* next = nullptr;
};

// The search callback: (data, entry description, value bytes, value
// length); true to go on, false to end the search.  The last call carries a
// null description, null bytes and length 0.
typedef bool (*LdapSearchCallback)(void* data, const char* description, const uint8_t* bytes,
                                   uint64_t length);

// ---- The binding ---------------------------------------------------------

// 0 when the library is bound (one more reference); non-zero when it cannot
// be loaded or lacks an entry point.
int LdapLoad();
// Gives one reference back; at zero (and at a release without references)
// the library's handle is released and its entry points forgotten (the
// library itself stays mapped, see agent/Ldap.cpp).
void LdapRelease();
// The references held now (0 while unbound).
uint32_t LdapReferences();

// ---- Connections ---------------------------------------------------------

// Opens a connection to host and port (protocol version 3); the connection
// holds one reference of the binding.  Null on failure, and then no
// reference is kept.
LdapConnection* LdapOpen(const char* host, int port);
// Opens a connection over TLS (LDAPS) to host and port: the server's
// certificate must lead to the system's CA certificates or to those of the
// PEM file caFile (may be null); the TLS handshake happens at the first
// request, which fails when the check does.  As LdapOpen otherwise; null
// when the library cannot make such connections.
LdapConnection* LdapOpenTls(const char* host, int port, const char* caFile);
// Host and port of a server text: an "ldap://" prefix (any case) is cut,
// the text is cut at its first '/', a ':' ends the host and the decimal
// number after it is the port (else 389).  False for a text with another
// scheme ("ldaps://", ...) or an empty host.
bool LdapParseServer(const char* server, char* host, size_t hostSize, int* port);
// LdapOpen of the directory's server text; null (traced, no reference
// taken) when the text is refused by LdapParseServer.
LdapConnection* LdapOpenServer(const LdapDirectory& directory);
// Unbinds a connection ("Ldap - Failed to close" when that fails) and
// releases its reference; null is ignored.
void LdapClose(LdapConnection* connection);

// ---- The directory list --------------------------------------------------

// Parses a [Directory] value "description|server|base|filter" into the
// directory's texts (each cut to 255 characters); false when a field is
// missing or empty.
bool LdapParseDirectory(const char* value, LdapDirectory& directory);
// Builds the directory list from the global configuration: the values of
// the first 100 [Directory] keys in file order, each opened; an entry that
// cannot be parsed or opened is skipped.  A list already built is closed
// first.
void LdapLoadDirectories();
// Closes every listed connection, releases one reference per entry and
// empties the list.
void LdapCloseDirectories();
// Calls visit for each listed directory in order, under the list's lock.
void LdapForEachDirectory(void (*visit)(const LdapDirectory& directory, void* data), void* data);

// ---- Searching -----------------------------------------------------------

// Searches base with filter and scope for all attributes and hands every
// value of each attribute whose name begins with the wanted name (any case;
// "userCertificate" matches "userCertificate;binary") to the callback with
// the entry's description; then the end mark.  The number of values handed
// over; 0 (and only the end mark) without a connection or with an empty
// filter.
uint32_t LdapSearch(LdapConnection* connection, const char* base, const char* filter, int scope,
                    const char* attribute, LdapSearchCallback callback, void* data);
// Appends "name=value" to an entry description (", " between pairs), as the
// search builds it: "objectClass" (any case) and names holding "binary" are
// left out, a pair is appended only while the name, the text, the stated
// value length and 3 stay below 256, and a value is copied up to its first
// zero byte.
void LdapDescribeValue(char description[kLdapDescriptionRoom], const char* name, const uint8_t* value,
                       uint64_t length);

// ---- Filters and digests -------------------------------------------------

// The template with its first parameter filled in from the certificate:
// "<subjectkeyidentifier>" (the whole extension value element) or
// "<publickeydigest>" (LdapGetKeyDigest), each byte as two upper-case hex
// digits, or as '\' and two digits when the template holds ";binary".  A
// template without '<' is copied.  Null for "<cardserialnumber>" (traced),
// any other '<' text, a missing certificate or a missing value.
std::unique_ptr<char[]> LdapExpandFilter(CCertificate* certificate, const char* filterTemplate);
// SHA-1 of the contents of the certificate's subjectPublicKey BIT STRING
// after its unused-bits byte (RFC 5280's key identifier, method 1), for RSA
// and elliptic-curve keys alike.  The output is left as given when the key
// does not decode.
void LdapGetKeyDigest(CCertificate* certificate, uint8_t out[kLdapDigestSize]);
