/*
 * Answers HTTP requests for signatures: it takes the request text and writes a complete response
 * into the caller's buffer, returning its length or 0 when not even an error fits.
 * ScsProcessRequest picks the branch from the request line; the POST and GET handlers fill an
 * ScsSignRequest, and ScsSign checks it, sets up the shared engine, signs and reads the results
 * back. The responses all pass through ScsBuildResponse, whose status line is a fixed 200, so the
 * outcome of a request is told by "reasonCode" in the JSON body. The shared engine has no lock of
 * its own and relies on the sign count to admit one request at a time.
 */
#include "plugin/ScsHttp.h"

#include "client/PageRequest.h"
#include "dialogs/MessageBox.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Version.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"
#include "plugin/CWrapperWeb.h"
#include "plugin/ScsJson.h"
#include "plugin/ScsRequest.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

namespace
{

// One reason code with its short name and its explanation; ScsStatusText joins the two, while
// StatusName gives the name alone.
struct StatusRow
{
    int status;
    const char* name;
    const char* explanation;
};

const StatusRow kStatuses[] = {
    {200, "OK", "Signature was created successfully"},
    {400, "Bad Request", "Request was malformed."},
    {401, "Unauthorized", "End user cancelled operation"},
    {403, "Forbidden", "Request was denied"},
    // A POST whose body length is not given: its end cannot be told.
    {411, "Length Required", "Request length was not given"},
    {413, "Request Entity Too Large", "Request size was too big"},
    {500, "Internal Server Error", "SCS is not working properly"},
    {501, "Not Implemented", "Requested functionality is not implemented"},
};

// Room of the fixed lines of a response beside its body and extra headers.
constexpr size_t kFixedRoom = 256;
// Per extra header, beside its name and value: ": " and the line end take 4 of these.
constexpr size_t kHeaderRoom = 16;
// The kept "Server" value must stay shorter than this.
constexpr size_t kServerValueLimit = 128;

std::mutex g_serverLock;
std::string g_serverValue;

std::mutex g_protocolLock;
std::string g_protocols = "https";

// One sign request at a time in the process.
std::mutex g_signCountLock;
// Sign requests now counted in, those about to be refused included. ScsReleaseEngine reads it to
// learn whether the engine is in use.
int g_signCount = 0;

// The engine of the sign requests, made on first use.
std::unique_ptr<CWrapperWeb> g_engine;
// False before the first successful Initialize and after a failed Reload; the next request then
// calls Initialize instead of Reload.
bool g_engineReady = false;

// The request counter of the trace dumps.
std::atomic<unsigned> g_dumpCounter{0};

// "Server: " + product name + " SCS/" + the version in at most three
// parts; made once, tried again while the product name is missing.
std::string ServerValue()
{
    // Held while the value is made, so that two threads do not build it at once, and while the
    // result is copied out.
    std::lock_guard<std::mutex> hold(g_serverLock);
    if (g_serverValue.empty())
    {
        char product[64] = {};
        GetProductName(product, sizeof product);
        const size_t length = std::strlen(product);
        // Product names of up to 31 characters are used. A longer or missing one leaves the value
        // empty, and the next call tries again.
        if (length && length + 32 < 64)
        {
            char version[32] = {};
            HelperGetFileVersion(nullptr, 3, false, true, false, version, sizeof version);
            g_serverValue = std::string(product) + " SCS/" + version;
        }
    }
    return g_serverValue;
}

// The day and month names are spelled out here because strftime would take them from the current
// locale. Time 0 reads "Thu, 01 Jan 1970 00:00:00 GMT".
std::string DateValue()
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t now = time(nullptr);
    tm utc = {};
    gmtime_r(&now, &utc);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0; the remainders keep both table indexes in range.
    std::snprintf(text, sizeof text, "%s, %.2u %s %.4d %.2u:%.2u:%.2u GMT", kDays[utc.tm_wday % 7],
                  static_cast<unsigned>(utc.tm_mday), kMonths[utc.tm_mon % 12], utc.tm_year + 1900,
                  static_cast<unsigned>(utc.tm_hour), static_cast<unsigned>(utc.tm_min),
                  static_cast<unsigned>(utc.tm_sec));
    return text;
}

// Answers with the pairs as a JSON body, or with the error given in failure when no response could
// be built. The result is still 0 when that error does not fit either.
size_t AnswerObject(const ScsJsonPairs& pairs, int failure, char* buffer, size_t size)
{
    const std::string body = ScsJsonWriteObject(pairs);
    const size_t length = ScsBuildResponse({}, body.data(), body.size(), buffer, size);
    return length ? length : ScsBuildError(failure, buffer, size);
}

// Compares the beginning only, so what follows the path does not matter: "GET /sign?content=..."
// starts with "GET /sign".
bool StartsNoCase(const char* text, const char* start)
{
    return StrCompareNoCaseN(text, start, std::strlen(start)) == 0;
}

// The dump of a request or response in the trace data file, only while
// tracing is on.
void Dump(const char* kind, unsigned number, const char* data, size_t length)
{
    if (!TraceIsOn())
        return;
    char name[32];
    // The last digit of the number names the file, so the names repeat after ten requests: request
    // 23 gives "ssreq3.txt" and its response "ssrsp3.txt".
    std::snprintf(name, sizeof name, "%s%u.txt", kind, number % 10);
    TraceWriteDataFile(name, data, length);
}

// The name of the signature's algorithm; for a digest signed with the raw
// mechanism of the key (an OID the table does not name) the requested
// hash's name and the key's family.
std::string AlgorithmName(const char* oid, const std::string& hashAlgorithm)
{
    // The table has to be asked first: the comparisons below look at the beginning of the OID,
    // which longer OIDs such as 1.2.840.113549.1.1.11 share.
    if (const char* name = ScsAlgorithmName(oid))
        return name;
    std::string hash = hashAlgorithm;
    // Any other text, an empty one or lower case included, counts as SHA256. With "SHA384" and the
    // OID 1.2.840.10045.2.1 the result is "SHA384withECDSA".
    if (hash != "SHA1" && hash != "SHA224" && hash != "SHA384" && hash != "SHA512")
        hash = "SHA256";
    const std::string text = oid ? oid : "";
    if (text.compare(0, 20, "1.2.840.113549.1.1.1") == 0)
        return hash + "withRSA";
    if (text.compare(0, 14, "1.2.840.10045.") == 0)
        return hash + "withECDSA";
    // An OID of neither family is reported as it stands; a null one gives an empty text.
    return text;
}

// Each text is copied before the next call on the engine, so nothing here depends on how long a
// returned pointer stays valid.
size_t BuildSignResponse(CWrapperWeb& engine, const ScsSignRequest& request, char* buffer, size_t size)
{
    const char* algorithm = engine.GetProperty("Algorithm");
    const std::string algorithmOid = algorithm ? algorithm : "";
    const char* signature = engine.GetProperty("Signature");
    const std::string signatureText = signature ? signature : "";
    std::string chain;
    if (request.signatureType == "signature")
    {
        const char* chainText = engine.GetProperty("CertificateChain");
        std::vector<std::string> items;
        // Splits the chain at ';' and drops empty pieces: "A;;B;" gives the two items A and B. A
        // null chain gives no items.
        for (const char* p = chainText ? chainText : ""; *p;)
        {
            const size_t length = std::strcspn(p, ";");
            if (length)
                items.emplace_back(p, length);
            p += length;
            if (*p == ';')
                ++p;
        }
        // An empty text from here ends the request with 401, so a "signature" answer does not go
        // out without its chain.
        chain = ScsJsonWriteArray(items);
        if (chain.empty())
            return ScsBuildError(401, buffer, size);
    }
    ScsJsonPairs pairs = {{"version", "1.0"},
                          {"signatureAlgorithm", AlgorithmName(algorithmOid.c_str(), request.hashAlgorithm)},
                          {"signatureType", request.signatureType},
                          {"signature", signatureText}};
    // Still empty for "pkcs7", whose answer has no "chain" pair.
    if (!chain.empty())
        pairs.emplace_back("chain", chain);
    pairs.emplace_back("status", "ok");
    pairs.emplace_back("reasonCode", "200");
    pairs.emplace_back("reasonText", ScsStatusText(200));
    return AnswerObject(pairs, 500, buffer, size);
}

const char* StatusName(int status)
{
    for (const StatusRow& row : kStatuses)
        if (row.status == status)
            return row.name;
    return "Unknown";
}

} // namespace

// The name and the explanation of a code in one text: 403 gives "Forbidden: Request was denied". A
// code outside the table gets a text of its own.
std::string ScsStatusText(int status)
{
    for (const StatusRow& row : kStatuses)
        if (row.status == status)
            return std::string(row.name) + ": " + row.explanation;
    return "Unknown: Unknown error code";
}

size_t ScsBuildResponse(const ScsHeaders& headers, const char* body, size_t bodyLength, char* buffer,
                        size_t size)
{
    // An estimate made before anything is built: the body, 256 for the fixed lines, and each
    // header with its 16. A buffer below it gets the 500 error instead of this response.
    size_t needed = bodyLength + kFixedRoom;
    for (const auto& header : headers)
        needed += header.first.size() + header.second.size() + kHeaderRoom;
    // The error's own answer checks its room before it comes here, so it
    // never loops back.
    if (!buffer || size < needed)
        return ScsBuildError(500, buffer, size);
    std::string text = "HTTP/1.1 200 OK\r\n";
    if (bodyLength)
        text += "Content-Length: " + std::to_string(bodyLength) + "\r\nContent-Type: application/json\r\n";
    else
        text += "Content-Length: 0\r\n";
    const std::string server = ServerValue();
    if (server.size() < kServerValueLimit)
        text += "Server: " + server + "\r\n";
    text += "Cache-Control: no-cache\r\n";
    for (const auto& header : headers)
        text += header.first + ": " + header.second + "\r\n";
    text += "Access-Control-Allow-Origin: *\r\n";
    text += "Accept: application/json, */*\r\n";
    text += "Date: " + DateValue() + "\r\n\r\n";
    // The real length is checked again because the room above is only an estimate, and the server
    // value alone may take up to 127 characters. An exact fit passes and leaves no terminating
    // zero, so callers have to go by the returned length.
    if (text.size() + bodyLength > size)
        return 0;
    // Clears the whole buffer, so nothing of its earlier content stays behind the response.
    std::memset(buffer, 0, size);
    std::memcpy(buffer, text.data(), text.size());
    if (bodyLength)
        std::memcpy(buffer + text.size(), body, bodyLength);
    return text.size() + bodyLength;
}

size_t ScsBuildError(int status, char* buffer, size_t size)
{
    return ScsBuildErrorText(status, ScsStatusText(status), buffer, size);
}

size_t ScsBuildErrorText(int status, const std::string& reasonText, char* buffer, size_t size)
{
    const std::string body = ScsJsonWriteObject(
        {{"status", "failed"}, {"reasonCode", std::to_string(status)}, {"reasonText", reasonText}});
    // The same sum that ScsBuildResponse needs for a body without extra headers. The two have to
    // stay equal: with a smaller one here, ScsBuildResponse would turn to ScsBuildError again and
    // the calls would not end.
    if (!buffer || size < body.size() + kFixedRoom)
        return 0;
    return ScsBuildResponse({}, body.data(), body.size(), buffer, size);
}

size_t ScsBuildVersionResponse(char* buffer, size_t size)
{
    // The content and signature types listed here are the ones ScsSign accepts; change both
    // together.
    return AnswerObject({{"version", "1.0"},
                         {"httpMethods", "GET, POST"},
                         {"contentTypes", "data, digest"},
                         {"signatureTypes", "signature, pkcs7"},
                         {"selectorAvailable", "true"},
                         {"hashAlgorithms", "SHA1, SHA224, SHA256, SHA384, SHA512"}},
                        500, buffer, size);
}

// The branches look at the request line without using length, and so does the reading of the
// query, so the request has to be a zero-terminated text.
size_t ScsProcessRequest(const char* request, size_t length, char* buffer, size_t size)
{
    try
    {
        // Taken once, so that the request and its response are dumped under the same number even
        // when several threads are at work.
        const unsigned number = g_dumpCounter.fetch_add(1);
        Dump("ssreq", number, request, length);
        size_t answer = 0;
        if (StartsNoCase(request, "OPTIONS /"))
            answer = ScsBuildResponse({{"Access-Control-Allow-Methods", "GET, POST"},
                                       {"Access-Control-Allow-Headers", "Accept, Content-Type"},
                                       {"Access-Control-Max-Age", "3600"}},
                                      nullptr, 0, buffer, size);
        else if (StartsNoCase(request, "POST /version") || StartsNoCase(request, "GET /version"))
            answer = ScsBuildVersionResponse(buffer, size);
        else if (StartsNoCase(request, "POST /sign") || StartsNoCase(request, "GET /sign"))
        {
            int count = 0;
            {
                // The lock covers the counting and not the signing, which may wait for a person. A
                // second request therefore sees 2 in its own copy and is refused with 403 at once
                // instead of waiting.
                std::lock_guard<std::mutex> hold(g_signCountLock);
                count = ++g_signCount;
            }
            if (count != 1)
                answer = ScsBuildError(403, buffer, size);
            else if (StartsNoCase(request, "POST"))
                answer = ScsHandleSignPost(request, length, buffer, size);
            else
                answer = ScsHandleSignGet(request, length, buffer, size);
            std::lock_guard<std::mutex> hold(g_signCountLock);
            --g_signCount;
        }
        else
            answer = ScsBuildError(501, buffer, size);
        Dump("ssrsp", number, buffer, answer);
        return answer;
    }
    catch (...)
    {
        TraceWrite("SCS - Exception");
        return ScsBuildError(500, buffer, size);
    }
}

size_t ScsHandleSignPost(const char* request, size_t length, char* buffer, size_t size)
{
    // The length of the head is also where the body begins. Without a complete head there is no
    // body to read, hence the 400.
    const size_t head = ScsHeadLength(request, length);
    if (!head)
        return ScsBuildError(400, buffer, size);
    ScsSignRequest sign;
    sign.origin = ScsGetOrigin(request, length);
    // The code below reaches the fields by position, 1 for the selector up to 5 for the signature
    // type, so a new field belongs at the end.
    ScsJsonField fields[] = {{"version", {}},     {"selector", {}},      {"content", {}},
                             {"contentType", {}}, {"hashAlgorithm", {}}, {"signatureType", {}}};
    if (!ScsJsonReadObject(request + head, length - head, fields, std::size(fields)))
    {
        TraceWrite("SCS - Unable to get data");
        return ScsBuildError(400, buffer, size);
    }
    // "{}" (blanks inside) selects nothing: it is no selector.
    if (fields[1].found && fields[1].value.find_first_not_of("{} \t\r\n") != std::string::npos)
    {
        // The selector's value is itself the text of a JSON object, so the same reader is run over
        // it. Its four arrays are again taken by position.
        ScsJsonField arrays[] = {{"issuers", {}}, {"subjects", {}}, {"akis", {}}, {"keyusages", {}}};
        if (!ScsJsonReadObject(fields[1].value.data(), fields[1].value.size(), arrays, std::size(arrays)))
        {
            TraceWrite("SCS - Unable to get data");
            return ScsBuildError(400, buffer, size);
        }
        sign.issuers = ScsJsonReadStrings(arrays[0].value);
        sign.subjects = ScsJsonReadStrings(arrays[1].value);
        sign.akis = ScsJsonReadStrings(arrays[2].value);
        sign.keyUsages = ScsJsonReadStrings(arrays[3].value);
    }
    sign.content = fields[2].value;
    sign.hasContent = fields[2].found;
    sign.contentType = fields[3].value;
    sign.hashAlgorithm = fields[4].value;
    sign.signatureType = fields[5].value;
    const size_t answer = ScsSign(sign, buffer, size);
    // A length of 0 means that ScsSign could not fit its answer; the shorter error is tried before
    // 0 is returned.
    return answer ? answer : ScsBuildError(400, buffer, size);
}

// A GET has no selector: the four lists stay empty and are passed to ScsApplySelector that way.
size_t ScsHandleSignGet(const char* request, size_t length, char* buffer, size_t size)
{
    ScsSignRequest sign;
    sign.origin = ScsGetOrigin(request, length);
    ScsGetQueryParameter(request, "contentType", sign.contentType);
    ScsGetQueryParameter(request, "signatureType", sign.signatureType);
    ScsGetQueryParameter(request, "hashAlgorithm", sign.hashAlgorithm);
    sign.hasContent = ScsGetQueryParameter(request, "content", sign.content);
    const size_t answer = ScsSign(sign, buffer, size);
    return answer ? answer : ScsBuildError(400, buffer, size);
}

// Uses g_engine without a lock, so only one call may run at a time, which ScsProcessRequest
// ensures through the sign count. The cheap checks come first: a malformed request gets 400 and a
// refused origin 403 before the engine is touched.
size_t ScsSign(const ScsSignRequest& request, char* buffer, size_t size)
{
    const char* hashOid = ScsHashOid(request.hashAlgorithm);
    const bool digest = request.contentType == "digest";
    if ((!digest && request.contentType != "data") ||
        (request.signatureType != "signature" && request.signatureType != "pkcs7") || !request.hasContent ||
        request.content.empty() || (digest && !ScsCheckDigest(hashOid, request.content)))
        return ScsBuildError(400, buffer, size);
    // The temporary string of ScsProtocols lives until the whole condition is evaluated, so its
    // c_str stays valid during the call.
    if (!ScsCheckOrigin(request.origin, ScsProtocols().c_str()))
        return ScsBuildError(403, buffer, size);
    // What ends the request is noted on the thread's page request; a request
    // without one (the test command) gets one of its own.
    std::shared_ptr<CPageRequest> current = PageRequestCurrent();
    // Declared at function level and filled only when needed: the scope has to last beyond the
    // block below, through the signing and the reading of what it noted.
    std::optional<CPageRequestScope> own;
    if (!current)
    {
        current = std::make_shared<CPageRequest>();
        own.emplace(current);
    }
    const CPageRequest& page = *current;
    // A fresh engine for every request: nothing of an earlier request, its
    // origin and the access decision taken for it above all, carries over.
    if (!g_engine)
        g_engine = std::make_unique<CWrapperWeb>();
    CWrapperWeb& engine = *g_engine;
    // The first request initialises the engine and later ones reload it. A failure of either
    // answers 500 and leaves the flag false, so the next request starts with Initialize again.
    if (!g_engineReady)
        g_engineReady = engine.Initialize(nullptr, nullptr, nullptr, nullptr) == 0;
    else
        g_engineReady = engine.Invoke("Reload") == 0;
    if (!g_engineReady)
        return ScsBuildError(500, buffer, size);
    engine.SetProperty("Server", request.origin.c_str());
    engine.SetProperty("Base64", "true");
    engine.SetProperty("UrlEncode", "false");
    engine.SetProperty("IncludeRootCaCert", "true");
    engine.SetProperty("IncludeCaCert", "true");
    engine.SetProperty("Dialog", "true");
    // This flag and the next are set only when wanted and not switched off otherwise; that relies
    // on the reload above having dropped the earlier request's settings.
    if (request.signatureType == "signature")
        engine.SetProperty("Raw", "true");
    if (digest)
        engine.SetProperty("Digested", "true");
    // Carries the hash's OID in; after the signing BuildSignResponse reads the signature's
    // algorithm from the same property.
    engine.SetProperty("Algorithm", hashOid);
    engine.SetProperty("Data", request.content.c_str());
    // Has to come before "Sign", as the choice of certificates is part of the engine's settings. A
    // selector that cannot be applied ends the request with 400.
    if (!ScsApplySelector(engine, request.issuers, request.subjects, request.akis, request.keyUsages))
        return ScsBuildError(400, buffer, size);
    const int result = engine.Invoke("Sign");
    TraceWrite("SCS - Sign result %d", result);
    if (result == 0)
        return BuildSignResponse(engine, request, buffer, size);
    // A refusal of the page's origin and a PIN the token refused are told
    // apart from a person who cancelled.
    if (page.Refused())
        return ScsBuildError(403, buffer, size);
    // Zero is CKR_OK in PKCS #11, so the branch is taken only when a PIN failure was noted.
    if (const CK_RV pin = page.PinFailure())
        return ScsBuildPinError(pin, buffer, size);
    // Reached only when the page request noted nothing. 5 gives 500, 6 and 99 give 400, and any
    // other code but 0 falls through to 401, the answer for a cancelled operation.
    if (result == 5)
        return ScsBuildError(500, buffer, size);
    if (result == 6 || result == 99)
        return ScsBuildError(400, buffer, size);
    return ScsBuildError(401, buffer, size);
}

// Answers 401 like a cancelled operation, but with the text of the PIN error in place of the
// table's explanation, so that the page can show why.
size_t ScsBuildPinError(CK_RV rv, char* buffer, size_t size)
{
    char text[256] = "";
    LanguageGetString(MessageBoxErrorTextId(rv), text, sizeof text);
    // The text without the error's code in brackets, as the PIN dialog
    // shows it.
    std::string reason = text;
    // The last " (" is cut, so earlier brackets in the text survive: "PIN wrong (0xA0)" leaves
    // "PIN wrong", and the reason becomes "Unauthorized: PIN wrong".
    const size_t code = reason.rfind(" (");
    if (code != std::string::npos)
        reason.resize(code);
    return ScsBuildErrorText(401, std::string(StatusName(401)) + ": " + reason, buffer, size);
}

// Replaces the whole list that ScsSign hands to ScsCheckOrigin; null sets an empty list and does
// not bring back the initial "https".
void ScsSetProtocols(const char* protocols)
{
    std::lock_guard<std::mutex> hold(g_protocolLock);
    g_protocols = protocols ? protocols : "";
}

std::string ScsProtocols()
{
    // The text is copied under the lock, so a later ScsSetProtocols does not change what the
    // caller holds.
    std::lock_guard<std::mutex> hold(g_protocolLock);
    return g_protocols;
}

void ScsReleaseEngine()
{
    // Held during the reset as well: a new sign request needs this lock to count itself in, so
    // none can start using the engine while it is destroyed. When one is already running, nothing
    // is released. After a release the next request makes a new engine.
    std::lock_guard<std::mutex> hold(g_signCountLock);
    if (g_signCount == 0)
    {
        g_engine.reset();
        g_engineReady = false;
    }
}
