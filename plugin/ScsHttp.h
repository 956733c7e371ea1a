// The HTTP side of the signing service: the request router and the answers
// it makes.  Every answer carries "HTTP/1.1 200 OK"; the outcome is in its
// JSON body ("status", "reasonCode", "reasonText").  Only one "/sign" runs
// at a time in the process: a second one is answered 403 at once.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

using ScsHeaders = std::vector<std::pair<std::string, std::string>>;

// Status texts of the answers: the name, ": " and the explanation.
std::string ScsStatusText(int status);
// The whole response (status line, the fixed headers with the extra ones
// in their order, the body) into buffer; its length.  A buffer smaller
// than the body + 256 + (name + value + 16) per extra header gets the
// error 500 instead; one too small even for that gets nothing (0).
size_t ScsBuildResponse(const ScsHeaders& headers, const char* body, size_t bodyLength, char* buffer,
                        size_t size);
// The error answer of a status; 0 when it cannot be made.
size_t ScsBuildError(int status, char* buffer, size_t size);
// The same with a reason text of its own.
size_t ScsBuildErrorText(int status, const std::string& reasonText, char* buffer, size_t size);
// The answer of a PIN the token refused: 401 with the status name, ": "
// and the user-facing text of the error ("Unauthorized: Password is
// incorrect."), so that a page tells it from a person's cancel.
size_t ScsBuildPinError(CK_RV rv, char* buffer, size_t size);
// The "/version" answer.
size_t ScsBuildVersionResponse(char* buffer, size_t size);
// Answers one request (length bytes, terminated) into the buffer; the
// response's length, 0 when there is none.
size_t ScsProcessRequest(const char* request, size_t length, char* buffer, size_t size);

// The "/sign" forms; each answers into the buffer.
size_t ScsHandleSignPost(const char* request, size_t length, char* buffer, size_t size);
size_t ScsHandleSignGet(const char* request, size_t length, char* buffer, size_t size);

// What a sign request asks for.
struct ScsSignRequest
{
    std::string origin;
    std::string contentType;
    std::string signatureType;
    std::string hashAlgorithm;
    std::string content;
    bool hasContent = false;
    std::vector<std::string> issuers;
    std::vector<std::string> subjects;
    std::vector<std::string> akis;
    std::vector<std::string> keyUsages;
};
size_t ScsSign(const ScsSignRequest& request, char* buffer, size_t size);

// The allowed origin protocols ([SCS] Protocols), kept for the process;
// "https" until the service reads its settings.
void ScsSetProtocols(const char* protocols);
std::string ScsProtocols();
// Gives back the process-wide engine of the sign requests (at stop).
void ScsReleaseEngine();
