// The main library's network transfers over libcurl: a URL downloaded into
// a file (HTTP, HTTPS, FTP, explicit-TLS FTP, LDAP, LDAP over TLS), a file
// uploaded (HTTP(S) POST, FTP(S) store that makes the folders it needs) and
// a block of data posted with extra headers to an HTTP(S) URL.
//
// HTTP requests are HTTP/1.0 and ask for a fresh copy.  "ftps://" is FTP
// with explicit TLS on port 21 (AUTH TLS, the data channel encrypted too);
// the FTP data connection is passive when the flags text holds "passive",
// else active.  TLS server certificates are always verified against the
// system's store and the PEM file of [NetControl] CaFile of the global
// configuration; nothing switches that off.  Credentials written inside a
// URL ("user:password@host") are used when no user is given and are masked
// in every trace line.
//
// A download is written to a new owner-only file beside the target that is
// renamed over it once the transfer ended well, so a transfer that fails
// midway leaves the target as it was.  A response whose end cannot be known
// (an HTTP body without Content-Length that grows past 16 MiB) is refused.
// A transfer the progress callback cancels counts as done: the bytes so far
// stay in the target (the update check verifies what it downloaded).
//
// LDAP URLs ("ldap://host[:port]/base?attribute") are read by the directory
// client of a higher layer, which hands its reader down (NetSetLdapReader);
// "ldaps://" asks that reader for TLS (port 636 by default).
//
// The last error (platform GetLastError) tells why a call failed: 13 for a
// URL that is not supported, 12029 when a server cannot be reached, -1 for
// a post without an answer, else a WinINet-style number.
//
// Trace lines use the component words "Helper", "Http", "Ftp" and "Ldap".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Errors of the transfers, as the last error.
constexpr uint32_t kNetErrorInvalidData = 13;
constexpr uint32_t kNetErrorCannotConnect = 12029;
constexpr uint32_t kNetErrorTimeout = 12002;
constexpr uint32_t kNetErrorExtended = 12003; // the server refused (see the trace)
constexpr uint32_t kNetErrorSecurity = 12157; // the TLS channel could not be set up
constexpr uint32_t kNetErrorNoAnswer = 0xFFFFFFFF;
// The largest HTTP body taken without a Content-Length.
constexpr uint64_t kNetMaxUnsizedBody = 16u * 1024 * 1024;

enum class NetService
{
    Http,
    Ftp,
    Ldap,
};

// A parsed URL.
struct NetUrl
{
    NetService service = NetService::Http;
    bool secure = false;
    // The host as written (an IPv6 address keeps its brackets).
    std::string host;
    int port = 0;
    // The object path after the host's '/', without that '/'.
    std::string object;
    // The user and password written before '@' in the host part.
    std::string user;
    std::string password;
};

// (callback data, bytes so far, expected total) → true to cancel.
typedef bool (*NetProgress)(void* data, uint64_t done, uint64_t total);

// The reader of LDAP URLs: writes every value of the attribute of the entry
// at base into the open file descriptor and counts the bytes; false with the
// error (12029 when the server cannot be reached).
typedef bool (*NetLdapReader)(const char* host, int port, bool secure, const char* base,
                              const char* attribute, int fd, uint64_t* written, uint32_t* error);
// Null removes the reader (LDAP URLs then fail with 12029).
void NetSetLdapReader(NetLdapReader reader);

// The scheme table and the host and port rules; false (last error 13) for a
// scheme that is not supported or a port that is no number from 1 to 65535.
bool NetParseUrl(const char* url, NetUrl* parsed);
// The URL with the password (or user and password) written in it replaced by
// "********", for traces.
std::string NetMaskUrl(const char* url);

// [Utility] Download when no user, password and certificate selector are
// given and that utility runs (its non-zero result is success); otherwise
// NetDownloadDirect.  The window is the owner of any dialog (none is shown
// here); certificate names a client certificate of the user's store.
bool NetDownload(void* window, const char* url, const char* path, const char* user, const char* password,
                 const char* certificate, const char* flags, NetProgress progress, void* data);
// The download itself; path may be null (then only the transfer is made).
// True when it ended without error and reported more than 0 bytes.
bool NetDownloadDirect(void* window, const char* url, const char* path, const char* user,
                       const char* password, const char* certificate, const char* flags, NetProgress progress,
                       void* data);
// Uploads the file: HTTP(S) POST of its content, FTP(S) store after making
// the object path's folders (a folder that exists is no failure).  Without
// a path only the connection is made.
bool NetUpload(void* window, const char* url, const char* path, const char* user, const char* password,
               const char* certificate, const char* flags, NetProgress progress, void* data);
// POSTs the data with the header text (lines separated by CR LF) and the
// user agent "<agent>/<version>"; true when the answer is a 200 with a
// Content-Length above 0, whose headers and body then become the trace data
// file "resp.txt" while tracing is on.
bool NetPost(const char* url, const char* headers, const void* data, size_t length);
// "-post -url <url> [-type <type>] [-headers <data entry>] [-file <file>]
// [-content <data entry>]": NetPost; 0 on success, else 1.
int NetPostCommand(const char* commandLine);
