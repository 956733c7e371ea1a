// The parts of a signing-service request: head lines, query parameters, the
// page's origin and the checks of origin and digest, the selector's engine
// properties and the names of signature algorithms.  Requests are the
// bytes received, terminated; the head ends at the first empty line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CWrapperWeb;

// The length of the head, its empty line included; 0 while it has not
// ended within length bytes.
size_t ScsHeadLength(const char* request, size_t length);
// The value of the first head line (after the request line) whose name,
// after blanks, is the given one (ignoring letter case) followed by ':' or
// a blank: the text after ':' and blanks up to the line end, trailing
// blanks removed.  False when missing or empty.
bool ScsGetHeader(const char* request, size_t length, const char* name, std::string& value);
// The announced body length: "Content-Length" of the head as a decimal
// number of at most 32 characters; 0 when absent, -1 when it is no number.
int64_t ScsContentLength(const char* request, size_t headLength);
// How a request is framed (RFC 9112), read from its head.
struct ScsFraming
{
    // 0 when the request can be read; else the status of its answer, after
    // which the connection closes: 400 for differing Content-Length values,
    // a length that is no number or any Transfer-Encoding (the end of the
    // body could not be told), 411 for a POST without a length.
    int refusal = 0;
    // The body's length (0 without Content-Length).
    uint64_t bodyLength = 0;
    // The connection closes after the answer: "Connection: close", or
    // HTTP/1.0 (or older) without "Connection: keep-alive".
    bool close = false;
};
ScsFraming ScsReadFraming(const char* request, size_t headLength);
// The value of the query parameter of the request line (name compared
// ignoring letter case), percent escapes and '+' decoded; false when
// missing.
bool ScsGetQueryParameter(const char* request, const char* name, std::string& value);
// The "Origin" header, else the "Referer" header, cut to scheme, host and
// port; "file://unknown" when neither is there or it is "null".
std::string ScsGetOrigin(const char* request, size_t length);
// True when the origin begins with one of the ';'-separated protocols
// (each at most 15 characters, letter case ignored) followed by ':';
// otherwise traced.
bool ScsCheckOrigin(const std::string& origin, const char* protocols);
// True when the content is Base64 of a digest (or DigestInfo) of the hash
// algorithm whose OID is given; otherwise traced with the reason.
bool ScsCheckDigest(const char* hashOid, const std::string& content);
// The engine text of an issuer or subject list: the items joined by ';',
// each "base64:" item (prefix in any letter case) replaced by its X.500
// Name as text with short attribute names.  False when an item does not
// decode as a Name.
bool ScsJoinNames(const std::vector<std::string>& items, std::string& text);
// Writes the selector's engine properties: "Issuers" and "Subjects" when
// their lists give text, "Authentication", and "AuthorityKeyId" when akis
// are given.  False when an item cannot be turned into its property.
bool ScsApplySelector(CWrapperWeb& engine, const std::vector<std::string>& issuers,
                      const std::vector<std::string>& subjects, const std::vector<std::string>& akis,
                      const std::vector<std::string>& keyUsages);
// The hash algorithm's OID for its name ("SHA1" ... "SHA512"); SHA-256's for
// any other name.
const char* ScsHashOid(const std::string& name);
// The name of a signature algorithm OID ("SHA256withRSA"), or null.
const char* ScsAlgorithmName(const char* oid);
