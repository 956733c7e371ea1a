// The main library's downloads, uploads and posts over libcurl.
#include "foundation/helper/Net.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/ErrorText.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Utility.h"
#include "foundation/helper/Version.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"
#include "platform/LastError.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace
{

// The largest step in which transfers are counted and reported; a progress callback therefore gets
// its say at least once per 1024 bytes.
constexpr size_t kBlock = 1024;
// Transfers that stall this long end with a time-out.
constexpr long kStallSeconds = 60;
constexpr long kConnectSeconds = 30;

// Atomic because the reader may be set by one thread while another starts a download; null until
// NetSetLdapReader is called.
std::atomic<NetLdapReader> g_ldapReader{nullptr};

// One row per URL prefix that NetParseUrl accepts, with the port used when the URL gives none.
struct Scheme
{
    const char* prefix;
    NetService service;
    int port;
    bool secure;
};

constexpr Scheme kSchemes[] = {
    {"http://", NetService::Http, 80, false},  {"https://", NetService::Http, 443, true},
    {"ftp://", NetService::Ftp, 21, false},    {"ftps://", NetService::Ftp, 21, true},
    {"ldap://", NetService::Ldap, 389, false}, {"ldaps://", NetService::Ldap, 636, true},
};

// Must run before the first curl_easy_init(). The once flag lets several threads start their first
// transfer together without initialising libcurl twice.
void CurlInitOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One deleter for both libcurl types; the overload is chosen by the pointer type, so handles and
// header lists are each released by their own function.
struct CurlFree
{
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
typedef std::unique_ptr<CURL, CurlFree> CurlHandle;
typedef std::unique_ptr<curl_slist, CurlFree> CurlList;

// Finds the word anywhere in the text by comparing at each position. Null text contains nothing.
bool ContainsNoCase(const char* text, const char* word)
{
    if (!text)
        return false;
    const size_t length = std::strlen(word);
    for (; *text; ++text)
        if (StrCompareNoCaseN(text, word, length) == 0)
            return true;
    return false;
}

bool IsEmpty(const char* text)
{
    return !text || !*text;
}

// The URL that curl is given: the service's scheme, host, port and object.
std::string CurlUrl(const NetUrl& url)
{
    std::string text = url.service == NetService::Http ? (url.secure ? "https://" : "http://") : "ftp://";
    text += url.host;
    text += ':';
    text += std::to_string(url.port);
    text += '/';
    text += url.object;
    return text;
}

// The agent name, or "<agent>/<version>" for posts when that fits 64
// characters (else empty).
std::string UserAgent(bool withVersion)
{
    std::string agent = ProductIdentityAgentName();
    if (!withVersion)
        return agent;
    char version[64] = {};
    HelperGetFileVersion(nullptr, 4, false, true, false, version, sizeof version);
    agent += '/';
    agent += version;
    // The limit leaves room for a terminator: 63 characters pass, 64 give an empty agent, and
    // CommonOptions then sets none.
    return agent.size() < 64 ? agent : std::string();
}

// Settings every transfer shares: no signals, time-outs, the protocols the
// table names, the verified TLS channel and the credentials.
void CommonOptions(CURL* curl, const NetUrl& url, const char* user, const char* password, const char* flags,
                   const std::string& agent, char* errorText)
{
    // Without this, libcurl may use signals for time-outs while resolving names, which does not
    // work in a program with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // libcurl keeps this pointer and writes to it during the transfer, so the caller's buffer must
    // hold CURL_ERROR_SIZE bytes and outlive curl_easy_perform().
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    // Together with the next option: an average below 1 byte per second for 60 seconds ends the
    // transfer. A slow transfer that keeps moving has no overall time limit.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    // ftps is not listed because CurlUrl never produces it, and LDAP does not go through libcurl.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    if (!agent.empty())
        curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    // Server certificates are always verified: the system store and the
    // configured CA file.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    CConfig config;
    // When the configuration cannot be opened or names no CA file, libcurl's own certificate
    // settings stay in force.
    if (config.OpenGlobal(0) == CKR_OK)
    {
        const std::string caFile = CSettingsReader(&config).Text(helper_settings::kNetCaFile);
        if (!caFile.empty())
        {
            // Setting a CA file replaces libcurl's default bundle, so the directory of system
            // certificates is set next to it; otherwise the configured file would be the only
            // source. The build's own directory is preferred to the fixed one.
            curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
            const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
            curl_easy_setopt(curl, CURLOPT_CAPATH, info && info->capath ? info->capath : "/etc/ssl/certs");
        }
    }
    // User and password are taken as a pair from one source. With a user argument the URL's
    // credentials are ignored, password included; without one a password argument is ignored and
    // the URL's pair is used.
    const char* name = !IsEmpty(user) ? user : url.user.c_str();
    const char* secret = !IsEmpty(user) ? (password ? password : "") : url.password.c_str();
    if (*name)
    {
        curl_easy_setopt(curl, CURLOPT_USERNAME, name);
        curl_easy_setopt(curl, CURLOPT_PASSWORD, secret);
    }
    // An HTTP/1.0 request keeps servers from answering in chunks, so the length has to come from
    // Content-Length, on which GetContentLength relies.
    if (url.service == NetService::Http)
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    else
    {
        // The transfer fails if the server does not offer TLS, rather than going on in plain text.
        if (url.secure)
            curl_easy_setopt(curl, CURLOPT_USE_SSL, CURLUSESSL_ALL);
        // FTP is active unless the flags contain "passive"; "-" lets libcurl use the address of
        // the control connection.
        if (!ContainsNoCase(flags, "passive"))
            curl_easy_setopt(curl, CURLOPT_FTPPORT, "-");
        // Binary mode: an ASCII transfer could change line ends and with them the file.
        curl_easy_setopt(curl, CURLOPT_TRANSFERTEXT, 0L);
    }
}

// A client certificate of the user's store cannot be presented yet: the
// request goes without it.
void NoteClientCertificate(const char* certificate)
{
    if (!IsEmpty(certificate))
        TraceWrite("Helper - No client certificate store: '%s' not presented", certificate);
}

// The last error of a failed transfer, with the server's answer traced when
// it sent one.
uint32_t ConnectError(CURL* curl, CURLcode code, const char* errorText)
{
    // The code for results that have no case of their own below.
    uint32_t error = kNetErrorExtended;
    switch (code)
    {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        error = kNetErrorInvalidData;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        error = 12007;
        break;
    case CURLE_COULDNT_CONNECT:
        error = kNetErrorCannotConnect;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        error = kNetErrorTimeout;
        break;
    case CURLE_LOGIN_DENIED:
        error = 12014;
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
        error = 12045;
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_USE_SSL_FAILED:
        error = kNetErrorSecurity;
        break;
    default:
        break;
    }
    // Stays 0 when the server never answered, for example after a failed connection; the trace
    // then shows curl's code instead of the server's.
    long response = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
    // The error buffer holds the more exact text, but it may be empty, and FtpCreateDirectories
    // passes none; curl's general text for the code stands in then.
    const char* text = errorText && *errorText ? errorText : curl_easy_strerror(code);
    if (response)
        TraceWrite("Helper - Connect error: %u, 0x%.4X, '%s'", static_cast<unsigned>(response),
                   static_cast<unsigned>(response), text);
    else
        TraceWrite("Helper - Transfer error: %d, '%s'", static_cast<int>(code), text);
    return error;
}

// ---- Downloads ---------------------------------------------------------------

struct Download
{
    // Not owned; the write callback asks it for the announced length.
    CURL* curl = nullptr;
    // Stays -1 when the caller gave no path: the bytes are then counted and reported but not
    // stored.
    int fd = -1;
    bool http = false;
    uint64_t total = 0;
    NetProgress progress = nullptr;
    void* data = nullptr;
    // These three flags tell HttpFtpGet why the callback stopped, since curl reports the same
    // write error for each of them.
    bool cancelled = false;
    bool tooLong = false;
    bool writeFailed = false;
};

// The announced body length, or 0 when it is unknown (curl gives -1) or really zero; callers
// cannot tell these apart.
uint64_t ExpectedSize(CURL* curl)
{
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length > 0 ? static_cast<uint64_t>(length) : 0;
}

// write() may take fewer bytes than asked or be interrupted by a signal, so it is repeated until
// nothing is left. A result of 0 counts as failure, since repeating it might never end.
bool WriteAll(int fd, const char* bytes, size_t length)
{
    while (length)
    {
        const ssize_t done = ::write(fd, bytes, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes += done;
        length -= static_cast<size_t>(done);
    }
    return true;
}

// The body in blocks of 1024 bytes: each is counted and reported, and the
// callback may cancel after any block; the blocks taken are written at once.
size_t OnDownloadBytes(char* bytes, size_t, size_t count, void* context)
{
    Download& download = *static_cast<Download*>(context);
    const uint64_t expected = ExpectedSize(download.curl);
    size_t taken = 0;
    while (taken < count && !download.cancelled)
    {
        // A delivery of 2500 bytes is counted as 1024, 1024 and 452, with a progress call after
        // each.
        const size_t length = count - taken < kBlock ? count - taken : kBlock;
        // The limit applies to HTTP answers that announce no length. It is tested before the block
        // is counted, so a body of exactly kNetMaxUnsizedBody bytes still passes.
        if (download.http && !expected && download.total + length > kNetMaxUnsizedBody)
        {
            download.tooLong = true;
            return 0;
        }
        download.total += length;
        taken += length;
        if (download.progress && download.progress(download.data, download.total, expected))
            download.cancelled = true;
    }
    if (download.fd >= 0 && !WriteAll(download.fd, bytes, taken))
    {
        download.writeFailed = true;
        return 0;
    }
    // Any result other than count makes curl end the transfer.
    return download.cancelled ? 0 : count;
}

// HTTP and FTP: the object read into the descriptor; the bytes received,
// or -1 on error (last error set).
int64_t HttpFtpGet(const NetUrl& url, const char* user, const char* password, const char* certificate,
                   const char* flags, NetProgress progress, void* data, int fd)
{
    CurlInitOnce();
    CurlHandle curl(curl_easy_init());
    if (!curl)
    {
        SetLastError(8);
        return -1;
    }
    char errorText[CURL_ERROR_SIZE] = {};
    CommonOptions(curl.get(), url, user, password, flags, UserAgent(false), errorText);
    NoteClientCertificate(certificate);
    const std::string target = CurlUrl(url);
    curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
    CurlList headers;
    if (url.service == NetService::Http)
    {
        // A fresh copy from the server, never a cached one.
        headers.reset(curl_slist_append(nullptr, "Pragma: no-cache"));
        // libcurl keeps the pointer to the list without copying it, so headers must stay alive
        // until curl_easy_perform() has returned.
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        // Statuses of 400 and above end in an error, so a server's error page is not stored as the
        // wanted file.
        curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
        // A transfer that began over https may not be redirected to plain http; one that began
        // over http may go either way.
        curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, url.secure ? "https" : "http,https");
    }
    Download download;
    download.curl = curl.get();
    download.fd = fd;
    download.http = url.service == NetService::Http;
    download.progress = progress;
    download.data = data;
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &OnDownloadBytes);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &download);
    const CURLcode code = curl_easy_perform(curl.get());
    // The flags are tested before curl's code: a stopped callback gives just a general write
    // error, which would hide the actual reason.
    if (download.cancelled)
        return static_cast<int64_t>(download.total);
    if (download.tooLong)
    {
        TraceWrite("Http - Response without length exceeds %u bytes",
                   static_cast<unsigned>(kNetMaxUnsizedBody));
        SetLastError(kNetErrorExtended);
        return -1;
    }
    if (download.writeFailed)
    {
        TraceWrite("Http - Failed to write file");
        SetLastError(112);
        return -1;
    }
    if (code != CURLE_OK)
    {
        if (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR)
            TraceWrite("Http - Failed to read response");
        SetLastError(ConnectError(curl.get(), code, errorText));
        return -1;
    }
    return static_cast<int64_t>(download.total);
}

// LDAP: the reader of the directory layer.
int64_t LdapGet(const NetUrl& url, int fd)
{
    // The object has the form <base>?<attribute>, split at the first '?'. Without a '?' there is
    // nothing to read, and the result 0 makes NetDownloadDirect report an empty download.
    const size_t mark = url.object.find('?');
    if (mark == std::string::npos)
        return 0;
    // Loaded once into a local, so the pointer tested for null is the one that is called.
    NetLdapReader reader = g_ldapReader.load();
    if (!reader)
    {
        TraceWrite("Ldap - No directory client");
        SetLastError(kNetErrorCannotConnect);
        return -1;
    }
    const std::string base = url.object.substr(0, mark);
    const std::string attribute = url.object.substr(mark + 1);
    uint64_t written = 0;
    uint32_t error = 0;
    if (!reader(url.host.c_str(), url.port, url.secure, base.c_str(), attribute.c_str(), fd, &written,
                &error))
    {
        // The reader's own error is passed on; a reader that failed without giving one still
        // leaves a last error that is not zero.
        SetLastError(error ? error : kNetErrorCannotConnect);
        return -1;
    }
    return static_cast<int64_t>(written);
}

// A new owner-only file beside the target (its folders made first).
int CreatePartFile(const char* path, std::string& part)
{
    HelperCreatePath(path);
    // Lying beside the target keeps the part file on the same file system, which rename() needs to
    // put it in place in one step.
    part = std::string(path) + ".partXXXXXX";
    // mkostemp() replaces the six X in place, so part holds the real name afterwards. The file is
    // created for this call alone, and two downloads to one path do not share it.
    const int fd = ::mkostemp(part.data(), O_CLOEXEC);
    if (fd < 0)
        part.clear();
    return fd;
}

// ---- Uploads -----------------------------------------------------------------

struct Upload
{
    // Borrowed from NetUpload, which closes it; -1 means that there is nothing to send.
    int fd = -1;
    uint64_t size = 0;
    uint64_t total = 0;
    NetProgress progress = nullptr;
    void* data = nullptr;
    // Both flags lead to the same abort in curl, so NetUpload needs them to tell a cancelled
    // upload from an unreadable file.
    bool cancelled = false;
    bool readFailed = false;
};

// Gives curl the next piece of the file, at most 1024 bytes however large its buffer is, so that
// progress is reported in small steps. Returning 0 tells curl that the body is complete.
size_t OnUploadBytes(char* buffer, size_t size, size_t count, void* context)
{
    Upload& upload = *static_cast<Upload*>(context);
    size_t room = size * count;
    if (room > kBlock)
        room = kBlock;
    // Stops at the size measured when the file was opened, the length already announced to the
    // server. An empty file sends nothing.
    if (upload.total >= upload.size)
        return 0;
    ssize_t length;
    do
        length = ::read(upload.fd, buffer, room);
    while (length < 0 && errno == EINTR);
    if (length < 0)
    {
        upload.readFailed = true;
        TraceWrite("Http - Failed to read file");
        return CURL_READFUNC_ABORT;
    }
    upload.total += static_cast<uint64_t>(length);
    if (upload.progress && upload.progress(upload.data, upload.total, upload.size))
    {
        upload.cancelled = true;
        return CURL_READFUNC_ABORT;
    }
    return static_cast<size_t>(length);
}

// The server's last answer line (FTP), kept by the header callback.
size_t OnAnswerLine(char* bytes, size_t, size_t count, void* context)
{
    // Each call replaces the line before, so after a failed command the text holds the server's
    // reply to it. NetUpload also uses this function to swallow body bytes.
    std::string& answer = *static_cast<std::string*>(context);
    answer.assign(bytes, count);
    while (!answer.empty() && (answer.back() == '\r' || answer.back() == '\n'))
        answer.pop_back();
    return count;
}

// Every folder of the object path, made in turn; one that exists (550) is
// no failure.
bool FtpCreateDirectories(CURL* curl, const NetUrl& url)
{
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnAnswerLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
    NetUrl root = url;
    // The transfers that carry the commands go to the server's root, so curl does not try to enter
    // a folder that is yet to be made.
    root.object.clear();
    const std::string target = CurlUrl(root);
    bool made = true;
    // Each slash ends one folder, parents first, because MKD makes a single level: a/b/c.txt gives
    // MKD a, then MKD a/b. The file name itself is never made.
    for (size_t slash = url.object.find('/', 1); made && slash != std::string::npos;
         slash = url.object.find('/', slash + 1))
    {
        const std::string command = "MKD " + url.object.substr(0, slash);
        // curl does not copy the command list. It is taken off the handle again after the
        // transfer, before quote releases it at the end of the pass.
        CurlList quote(curl_slist_append(nullptr, command.c_str()));
        curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(curl, CURLOPT_QUOTE, quote.get());
        const CURLcode code = curl_easy_perform(curl);
        curl_easy_setopt(curl, CURLOPT_QUOTE, nullptr);
        // Code 550 is accepted only together with CURLE_QUOTE_ERROR, where answer holds the reply
        // to MKD; a failed connection or login ends the loop.
        if (code == CURLE_OK || (code == CURLE_QUOTE_ERROR && answer.compare(0, 3, "550") == 0))
            continue;
        TraceWrite("Ftp - Create failed: '%s'", answer.c_str());
        SetLastError(code == CURLE_QUOTE_ERROR ? kNetErrorExtended : ConnectError(curl, code, nullptr));
        made = false;
    }
    // The handle goes on to the upload in NetUpload, so the options set here are undone. That
    // matters most for the header callback data, which points to a local variable.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    return made;
}

// ---- Posts -------------------------------------------------------------------

struct Post
{
    // The raw header lines of the latest answer, status line included, in the form
    // GetContentLength reads.
    std::string headers;
    std::string body;
    bool tooLong = false;
};

size_t OnPostHeader(char* bytes, size_t, size_t count, void* context)
{
    Post& post = *static_cast<Post*>(context);
    // A new status line starts the headers of the next answer.
    if (count >= 5 && StrCompareNoCaseN(bytes, "HTTP/", 5) == 0)
        post.headers.clear();
    post.headers.append(bytes, count);
    return count;
}

size_t OnPostBody(char* bytes, size_t, size_t count, void* context)
{
    Post& post = *static_cast<Post*>(context);
    // The limit holds for every post answer, with or without an announced length, because the body
    // is kept in memory. The delivery that would exceed it is not stored.
    if (post.body.size() + count > kNetMaxUnsizedBody)
    {
        post.tooLong = true;
        return 0;
    }
    post.body.append(bytes, count);
    return count;
}

// The Content-Length of a 200 answer's raw headers; 0 for any other answer.
uint64_t GetContentLength(const std::string& headers)
{
    // 15 characters is the length of "HTTP/1.0 200 OK"; the test also keeps the fixed offset below
    // inside the text.
    if (headers.size() < 15 || StrCompareNoCaseN(headers.c_str(), "HTTP/1.", 7) != 0)
        return 0;
    // "HTTP/1.0 " takes 9 characters, so the status number starts at offset 9.
    if (std::strtol(headers.c_str() + 9, nullptr, 10) != 200)
        return 0;
    const char* name = "Content-length:";
    const size_t length = std::strlen(name);
    for (const char* at = headers.c_str(); *at; ++at)
        if (StrCompareNoCaseN(at, name, length) == 0)
        {
            // Blanks after the colon are optional: "Content-Length: 42" gives 42, and a value
            // without digits gives 0.
            at += length;
            while (*at == ' ' || *at == '\t')
                ++at;
            return std::strtoull(at, nullptr, 10);
        }
    return 0;
}

} // namespace

// Must be called before the first LDAP download; until then such downloads fail with
// kNetErrorCannotConnect. Passing null removes the reader.
void NetSetLdapReader(NetLdapReader reader)
{
    g_ldapReader.store(reader);
}

bool NetParseUrl(const char* url, NetUrl* parsed)
{
    if (!url || !parsed)
    {
        SetLastError(kNetErrorInvalidData);
        return false;
    }
    const Scheme* scheme = nullptr;
    for (const Scheme& entry : kSchemes)
        if (StrCompareNoCaseN(url, entry.prefix, std::strlen(entry.prefix)) == 0)
            scheme = &entry;
    if (!scheme)
    {
        SetLastError(kNetErrorInvalidData);
        return false;
    }
    NetUrl result;
    result.service = scheme->service;
    result.secure = scheme->secure;
    result.port = scheme->port;
    const char* rest = url + std::strlen(scheme->prefix);
    const char* slash = std::strchr(rest, '/');
    std::string host = slash ? std::string(rest, slash) : std::string(rest);
    result.object = slash ? slash + 1 : "";
    // The last '@' separates the credentials from the host, so a password may itself contain '@'.
    // The user ends at the first ':', so a password may contain ':' too.
    const size_t at = host.rfind('@');
    if (at != std::string::npos)
    {
        const std::string credentials = host.substr(0, at);
        host.erase(0, at + 1);
        const size_t colon = credentials.find(':');
        result.user = credentials.substr(0, colon);
        if (colon != std::string::npos)
            result.password = credentials.substr(colon + 1);
    }
    // The last ':' gives the port; inside an IPv6 address's brackets it does
    // not.
    const size_t colon = host.rfind(':');
    // In [::1] the last ':' lies before the bracket and the default port stays; in [::1]:8080 it
    // lies after it and gives 8080.
    const size_t bracket = host.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket))
    {
        const std::string digits = host.substr(colon + 1);
        host.erase(colon);
        char* end = nullptr;
        const long port = std::strtol(digits.c_str(), &end, 10);
        // An empty port ("host:"), trailing characters ("80x") and numbers outside 1 to 65535
        // refuse the whole URL; the default port is not used instead.
        if (digits.empty() || *end || port < 1 || port > 65535)
        {
            SetLastError(kNetErrorInvalidData);
            return false;
        }
        result.port = static_cast<int>(port);
    }
    if (host.empty())
    {
        SetLastError(kNetErrorInvalidData);
        return false;
    }
    result.host = host;
    *parsed = std::move(result);
    return true;
}

std::string NetMaskUrl(const char* url)
{
    if (!url)
        return std::string();
    std::string text = url;
    const size_t scheme = text.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t slash = text.find('/', start);
    // Only an '@' between the scheme and the first slash ends credentials; one in the object path
    // stays as it is.
    const size_t at = text.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at != std::string::npos && at >= start && (slash == std::string::npos || at < slash))
        text.replace(start, at - start, "********");
    return text;
}

bool NetDownload(void* window, const char* url, const char* path, const char* user, const char* password,
                 const char* certificate, const char* flags, NetProgress progress, void* data)
{
    // The utility call carries just the URL and the path, so a request with a user, password or
    // certificate argument is made directly.
    if (IsEmpty(user) && IsEmpty(password) && IsEmpty(certificate))
    {
        uint64_t result = 0;
        // When the utility ran, its result is final, even a failure; the direct way is taken only
        // when it could not be run.
        if (HelperRunUtility("Download", url, path, &result))
            return result != 0;
    }
    return NetDownloadDirect(window, url, path, user, password, certificate, flags, progress, data);
}

bool NetDownloadDirect(void*, const char* url, const char* path, const char* user, const char* password,
                       const char* certificate, const char* flags, NetProgress progress, void* data)
{
    // Made before the URL is parsed, so a refused URL is traced with its credentials hidden as
    // well.
    const std::string shown = NetMaskUrl(url);
    NetUrl parsed;
    if (!NetParseUrl(url, &parsed))
    {
        TraceWrite("Helper - Unsupported URL: '%s'", shown.c_str());
        return false;
    }
    std::string part;
    int fd = -1;
    if (!IsEmpty(path))
    {
        // The target is not touched until the whole body has arrived: the bytes go to the part
        // file, and an older file at path survives a failed download.
        fd = CreatePartFile(path, part);
        if (fd < 0)
        {
            SetLastError(static_cast<uint32_t>(errno == EACCES ? 5 : 3));
            TraceWrite("Helper - Cannot create '%s'", path);
            return false;
        }
    }
    const int64_t size = parsed.service == NetService::Ldap
                             ? LdapGet(parsed, fd)
                             : HttpFtpGet(parsed, user, password, certificate, flags, progress, data, fd);
    bool ok = size > 0;
    // A transfer that ended without any bytes counts as a failure and gets its error here; for -1
    // the transfer function has already set one.
    if (size == 0)
    {
        TraceWrite("Helper - Empty download: '%s'", shown.c_str());
        SetLastError(kNetErrorExtended);
    }
    if (fd >= 0)
    {
        // close() comes first in the expression, so the descriptor is closed even after a failure.
        // Its result counts because some file systems report a failed write only then.
        ok = ::close(fd) == 0 && ok;
        if (ok && std::rename(part.c_str(), path) != 0)
            ok = false;
        // Whatever went wrong, no part file stays behind.
        if (!ok)
            ::unlink(part.c_str());
    }
    if (ok)
        SetLastError(0);
    TraceWrite("Helper - Download '%s' ... %d", shown.c_str(), ok ? 0 : static_cast<int>(GetLastError()));
    return ok;
}

// Sends a file by HTTP POST or by FTP, where the folders of the path are made first. Without a
// path it merely connects to the server, which tests that it can be reached. LDAP URLs are
// refused.
bool NetUpload(void*, const char* url, const char* path, const char* user, const char* password,
               const char* certificate, const char* flags, NetProgress progress, void* data)
{
    TraceWrite("Upload ...");
    NetUrl parsed;
    if (!NetParseUrl(url, &parsed) || parsed.service == NetService::Ldap)
    {
        SetLastError(kNetErrorInvalidData);
        TraceWrite("Upload ... %s (%d)", HelperLastErrorText(false), static_cast<int>(GetLastError()));
        return false;
    }
    Upload upload;
    upload.progress = progress;
    upload.data = data;
    // Closes the file on each way out of the function, the early returns included.
    struct FileClose
    {
        int fd;
        ~FileClose()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } file{-1};
    if (!IsEmpty(path))
    {
        file.fd = ::open(path, O_RDONLY | O_CLOEXEC);
        struct stat info = {};
        // Only a regular file is accepted, because its size must be known before sending and a
        // pipe or device has none.
        if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        {
            SetLastError(2);
            TraceWrite("Upload ... %s (%d)", HelperLastErrorText(false), static_cast<int>(GetLastError()));
            return false;
        }
        upload.fd = file.fd;
        upload.size = static_cast<uint64_t>(info.st_size);
    }
    CurlInitOnce();
    CurlHandle curl(curl_easy_init());
    if (!curl)
    {
        SetLastError(8);
        return false;
    }
    char errorText[CURL_ERROR_SIZE] = {};
    CommonOptions(curl.get(), parsed, user, password, flags, UserAgent(false), errorText);
    NoteClientCertificate(certificate);
    const std::string target = CurlUrl(parsed);
    curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
    CurlList headers;
    bool ok = true;
    if (upload.fd < 0)
        curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
    else if (parsed.service == NetService::Http)
    {
        // The file is the body as it is: no form encoding is claimed.
        headers.reset(curl_slist_append(nullptr, "Content-Type:"));
        // The list already has a first entry, so appending leaves its head unchanged and the
        // result need not be kept.
        curl_slist_append(headers.get(), "Pragma: no-cache");
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
        // No post data is set, so curl takes the body from OnUploadBytes; the size becomes its
        // Content-Length.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.size));
        curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    }
    else
    {
        ok = FtpCreateDirectories(curl.get(), parsed);
        // Sets the full target again, because making the folders may have left the server's root
        // as the handle's URL.
        curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.size));
    }
    if (ok)
    {
        std::string discard;
        curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, &OnUploadBytes);
        curl_easy_setopt(curl.get(), CURLOPT_READDATA, &upload);
        // Takes the server's answer body, which curl would otherwise print to standard output.
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &OnAnswerLine);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &discard);
        const CURLcode code = curl_easy_perform(curl.get());
        // The flags come before curl's code here too, so the last error names the real cause and
        // not the general abort.
        if (upload.cancelled)
        {
            // What reached the server is not the file: the upload failed.
            TraceWrite("Upload ... cancelled after %u bytes", static_cast<unsigned>(upload.total));
            SetLastError(12017);
            ok = false;
        }
        else if (upload.readFailed)
        {
            SetLastError(30);
            ok = false;
        }
        else if (code != CURLE_OK)
        {
            if (code == CURLE_SEND_ERROR || code == CURLE_UPLOAD_FAILED)
                TraceWrite("Http - Failed to write file");
            SetLastError(ConnectError(curl.get(), code, errorText));
            ok = false;
        }
    }
    TraceWrite("Upload ... %s (%d)", HelperLastErrorText(ok), ok ? 0 : static_cast<int>(GetLastError()));
    return ok;
}

// Posts the data and succeeds only for an answer with status 200, a Content-Length above zero and
// at least that many body bytes. Just success or failure is returned; the answer's content goes no
// further than the trace.
bool NetPost(const char* url, const char* headers, const void* data, size_t length)
{
    TraceWrite("Helper - Post ...");
    const std::string agent = UserAgent(true);
    NetUrl parsed;
    if (!NetParseUrl(url, &parsed) || parsed.service != NetService::Http)
    {
        TraceWrite("Helper - Bad arguments");
        SetLastError(kNetErrorNoAnswer);
        TraceWrite("Helper - Post ... %s (%d)", HelperLastErrorText(false), -1);
        return false;
    }
    CurlInitOnce();
    CurlHandle curl(curl_easy_init());
    if (!curl)
    {
        TraceWrite("Helper - Failed to open");
        SetLastError(8);
        return false;
    }
    char errorText[CURL_ERROR_SIZE] = {};
    // No credentials are passed as arguments, so those in the URL apply, if it has any.
    CommonOptions(curl.get(), parsed, "", "", nullptr, agent, errorText);
    const std::string target = CurlUrl(parsed);
    curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
    // The header text's lines, and no form encoding unless they name a type.
    CurlList list;
    bool typed = false;
    for (const char* line = headers ? headers : ""; *line;)
    {
        // Runs of CR and LF separate the lines, so empty ones vanish: "A: 1\r\n\r\nB: 2" gives two
        // headers. Text without a final line end works as well.
        const char* end = line + std::strcspn(line, "\r\n");
        if (end > line)
        {
            const std::string header(line, end);
            typed = typed || StrCompareNoCaseN(header.c_str(), "Content-Type:", 13) == 0;
            // release() has to come first: curl hands back the same head when it extends a list,
            // and reset() would otherwise free the very list it is given.
            list.reset(curl_slist_append(list.release(), header.c_str()));
        }
        line = end + std::strspn(end, "\r\n");
    }
    if (!typed)
        list.reset(curl_slist_append(list.release(), "Content-Type:"));
    list.reset(curl_slist_append(list.release(), "Pragma: no-cache"));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    // curl does not copy the data, so it must stay valid until the transfer is over. Null becomes
    // an empty text because curl would otherwise ask a read callback for the body.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, data ? data : "");
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data ? length : 0));
    Post post;
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &OnPostHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &post);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &OnPostBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &post);
    const CURLcode code = curl_easy_perform(curl.get());
    bool ok = false;
    // Tested before curl's code, which would show the refused delivery merely as a write error.
    if (post.tooLong)
    {
        TraceWrite("Http - Response exceeds %u bytes", static_cast<unsigned>(kNetMaxUnsizedBody));
        SetLastError(kNetErrorNoAnswer);
    }
    else if (code != CURLE_OK)
    {
        TraceWrite(code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST
                       ? "Helper - Failed to connect"
                       : "Helper - Failed to send request");
        SetLastError(ConnectError(curl.get(), code, errorText));
    }
    else if (const uint64_t expected = GetContentLength(post.headers);
             !expected || post.body.size() < expected)
    {
        // Reached when the transfer itself went well but the status was not 200, the length was
        // missing or zero, or the body ended early.
        TraceWrite("Helper - No response data");
        SetLastError(kNetErrorNoAnswer);
    }
    else
    {
        if (TraceIsOn())
        {
            std::string answer = post.headers;
            // Bytes beyond the announced length are left out of the trace file.
            answer.append(post.body, 0, expected);
            TraceWriteDataFile("resp.txt", answer.data(), answer.size());
        }
        ok = true;
    }
    const int error = ok ? 0 : static_cast<int>(GetLastError());
    TraceWrite("Helper - Post ... %s (%d)", HelperLastErrorText(ok), error);
    return ok;
}

// The command-line form of NetPost: 0 on success and 1 on failure, as an exit code. Options that
// are absent leave their texts empty, so a missing -url fails in NetPost.
int NetPostCommand(const char* commandLine)
{
    char url[260] = {}, type[64] = {}, file[260] = {}, content[64] = {}, headerName[256] = {};
    HelperGetOption(commandLine, "-url", url, sizeof url);
    HelperGetOption(commandLine, "-type", type, sizeof type);
    HelperGetOption(commandLine, "-file", file, sizeof file);
    HelperGetOption(commandLine, "-content", content, sizeof content);
    // -headers names a configuration entry that holds the header lines and takes precedence over
    // -type, which is then ignored even if the entry is empty.
    const bool hasHeaders = HelperGetOption(commandLine, "-headers", headerName, sizeof headerName) != 0;
    std::string headers;
    if (hasHeaders)
    {
        char text[CONFIG_DATA_TEXT_SIZE] = {};
        ConfigGetData(headerName, text, sizeof text);
        headers = text;
    }
    else if (*type)
        headers = std::string("Content-Type: ") + type;
    uint8_t* bytes = nullptr;
    size_t count = 0;
    // -content names a configuration entry with the body and takes precedence over -file. With
    // neither, an empty body is posted.
    if (*content)
    {
        CConfig config;
        // A failed read sets the count to 0, so the post goes out with an empty body.
        if (config.OpenLocalGlobal(0) == CKR_OK && config.GetData(content, &bytes, &count) != CKR_OK)
            count = 0;
    }
    else if (*file)
    {
        char* read = nullptr;
        count = HelperReadFile(&read, file);
        bytes = reinterpret_cast<uint8_t*>(read);
    }
    // Owns the body from either source and frees it after the post, which NetPost needs since curl
    // reads the bytes in place.
    std::unique_ptr<uint8_t, decltype(&std::free)> hold(bytes, &std::free);
    return NetPost(url, headers.c_str(), bytes, count) ? 0 : 1;
}
