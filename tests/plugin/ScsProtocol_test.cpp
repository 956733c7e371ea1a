// The signing service's protocol without a socket: the JSON writer and
// reader, the parts of a request, the checks of origin and digest, and the
// router's answers byte for byte.
#include "plugin/ScsHttp.h"
#include "plugin/ScsJson.h"
#include "plugin/ScsRequest.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace
{

// Encodes in one pass with no line breaks, so the result can go straight into a JSON string or
// behind a "base64:" prefix.
std::string Base64(const std::vector<unsigned char>& bytes)
{
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes but leaves out of its result. For 20 bytes that is 4 * 7 + 1 = 29, of
    // which 28 are kept; without the extra one the NUL would land outside the reserved text.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

// Runs the router on a complete request in memory. The text is built from the returned length, so
// a result of 0 becomes an empty string and the answer needs no terminator.
std::string Answer(const std::string& request, size_t size = 0x10000)
{
    // One byte more than the router is told of, so a terminator placed right behind a full answer
    // would still fall inside the vector.
    std::vector<char> buffer(size + 1);
    const size_t length = ScsProcessRequest(request.c_str(), request.size(), buffer.data(), size);
    return std::string(buffer.data(), length);
}

// The body of a response (after its head).
std::string Body(const std::string& response)
{
    const size_t head = response.find("\r\n\r\n");
    // A response without a blank line gives an empty body, which then fails the comparison with
    // any expected JSON.
    return head == std::string::npos ? std::string() : response.substr(head + 4);
}

// The response with the value of its Date line replaced by "*".
std::string WithoutDate(const std::string& response)
{
    std::string text = response;
    // The leading line break ties the match to the start of a header line. Without such a line the
    // text stays as it is, and the comparison with "Date: *" fails.
    const size_t date = text.find("\r\nDate: ");
    // The 8 skips the line break (2) and "Date: " (6). The search for the line's end starts at
    // date + 2, because from date it would find the line's own leading break again and the count
    // would wrap below zero.
    if (date != std::string::npos)
        text.replace(date + 8, text.find("\r\n", date + 2) - date - 8, "*");
    return text;
}

// Spells out the layout by hand instead of calling ScsJsonWriteObject, so a change in the writer
// shows up in the router tests. The text is not escaped here; pass none with quotes or
// backslashes.
std::string ErrorBody(int status, const char* text)
{
    return "{\r\n  \"status\": \"failed\",\r\n  \"reasonCode\": " + std::to_string(status) +
           ",\r\n  \"reasonText\": \"" + text + "\"\r\n}";
}

TEST(ScsJsonWrite, ValuesBareOrQuotedAndEscaped)
{
    // The writer gets only strings and decides by their look: lower-case true and false, digits
    // and a bracketed array stay bare. "True" and "1.0" are near misses that must be quoted.
    struct Case
    {
        std::string value;
        std::string written;
    } cases[] = {
        {"true", "true"},
        {"false", "false"},
        {"200", "200"},
        {"[\r\n    \"a\"\r\n  ]", "[\r\n    \"a\"\r\n  ]"},
        {"True", "\"True\""},
        {"1.0", "\"1.0\""},
        // An empty value bare would leave the pair without a value.
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"line\r\nnext\ttab", "\"line\\r\\nnext\\ttab\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScsJsonWriteObject({{"n", c.value}}), "{\r\n  \"n\": " + c.written + "\r\n}") << c.value;
    // Elements are indented by four blanks and the closing bracket by two, which fits an array
    // standing as a member's value in an object from ScsJsonWriteObject.
    EXPECT_EQ(ScsJsonWriteArray({"x\"y", "z"}), "[\r\n    \"x\\\"y\",\r\n    \"z\"\r\n  ]");
    // No elements give an empty text, not "[]"; passed on as a member's value it would be written
    // as "".
    EXPECT_EQ(ScsJsonWriteArray({}), "");
}

TEST(ScsJsonRead, ObjectsValidAndInvalid)
{
    // The two sides of the limit on a member name's length: 31 characters are read, 32 make the
    // whole object invalid, even though the name is not one of those asked for.
    const std::string name31(31, 'n');
    const std::string name32(32, 'n');
    // Names match in any letter case, members not asked for are skipped even when nested, and a
    // number is handed over as its text. A repeated name, a missing colon or an unclosed string,
    // array or object makes the read fail.
    struct Case
    {
        std::string text;
        bool valid;
        std::string content; // the value of "content" when valid
    } cases[] = {
        {"{\"content\": \"QUJD\", \"other\": 5}", true, "QUJD"},
        {"{ \"CONTENT\" :\"x\" }", true, "x"},
        {"{\"a\": [\"1\", \"2\"], \"content\": \"y\"}", true, "y"},
        {"{\"sel\": {\"issuers\": [\"i\"]}, \"content\": \"z\"}", true, "z"},
        {"{\"content\": 12, \"b\": true}", true, "12"},
        {"{\"" + name31 + "\": 1, \"content\": \"w\"}", true, "w"},
        {"{\"" + name32 + "\": 1, \"content\": \"w\"}", false, ""},
        {"{\"content\": \"open", false, ""},
        {"{\"content\": [\"open\"", false, ""},
        {"{\"content\" \"x\"}", false, ""},
        {"{\"content\": \"x\", \"content\": \"y\"}", false, ""},
        {"{\"content\": \"x\"", false, ""},
        {"no object", false, ""},
    };
    for (const Case& c : cases)
    {
        // Built anew for each case, so a value left by one text cannot satisfy the next. Most
        // texts have no "b", which shows that an absent field is no error.
        ScsJsonField fields[] = {{"content", {}}, {"b", {}}};
        EXPECT_EQ(ScsJsonReadObject(c.text.data(), c.text.size(), fields, 2), c.valid) << c.text;
        // After a failed read the fields are not looked at; the test promises nothing about their
        // content.
        if (c.valid)
        {
            EXPECT_EQ(fields[0].value, c.content) << c.text;
        }
    }
    // Arrays are read in two steps: the object reader stores the array in the field's value, and
    // ScsJsonReadStrings splits that into its elements.
    ScsJsonField arrays[] = {{"issuers", {}}};
    const std::string selector = "{\"issuers\": [\"CN=a\", \"base64:MA==\"]}";
    ASSERT_TRUE(ScsJsonReadObject(selector.data(), selector.size(), arrays, 1));
    EXPECT_EQ(ScsJsonReadStrings(arrays[0].value), (std::vector<std::string>{"CN=a", "base64:MA=="}));
}

TEST(ScsRequestParts, HeadersQueryAndOrigin)
{
    // Holds several traps: a lower-case header name, blanks around the 12, a parameter without a
    // value, and behind the blank line a second Content-Length of 999 that belongs to the body.
    const std::string request = "POST /sign?content=a+b%2Bc&CONTENTTYPE=digest&x HTTP/1.1\r\n"
                                "Host: 127.0.0.1\r\n"
                                "content-length:  12 \r\n"
                                "Origin: https://one.example:8443\r\n"
                                "\r\n"
                                "Content-Length: 999\r\n";
    std::string value;
    EXPECT_TRUE(ScsGetHeader(request.c_str(), request.size(), "Content-Length", value));
    EXPECT_EQ(value, "12");
    // ScsContentLength is given this length rather than the request's size, which keeps body text
    // out of its search.
    const size_t head = ScsHeadLength(request.c_str(), request.size());
    EXPECT_EQ(ScsContentLength(request.c_str(), head), 12) << "the head's own line, in any letter case";
    const std::string noLength = "GET /version HTTP/1.1\r\n\r\nContent-Length: 99";
    EXPECT_EQ(ScsContentLength(noLength.c_str(), ScsHeadLength(noLength.c_str(), noLength.size())), 0)
        << "a Content-Length in the body is not the head's";
    const std::string badLength = "POST /sign HTTP/1.1\r\nContent-Length: 1x\r\n\r\n";
    // A malformed number gives -1, while a missing header gives 0, so a caller can tell the two
    // apart. This text is all head, hence its full size is passed.
    EXPECT_EQ(ScsContentLength(badLength.c_str(), badLength.size()), -1);

    EXPECT_TRUE(ScsGetQueryParameter(request.c_str(), "content", value));
    EXPECT_EQ(value, "a b+c") << "'+' is a blank, %2B a '+'";
    EXPECT_TRUE(ScsGetQueryParameter(request.c_str(), "contentType", value));
    EXPECT_EQ(value, "digest");
    // "cont" is a mere prefix of "content"; parameter names must match whole.
    EXPECT_FALSE(ScsGetQueryParameter(request.c_str(), "cont", value));
    EXPECT_FALSE(ScsGetQueryParameter(request.c_str(), "Host", value)) << "only the request line's query";

    // Origin wins and keeps its port; a Referer is cut down to scheme and host. "Origin: null"
    // counts as unknown and does not fall back to the Referer behind it.
    struct Case
    {
        const char* headers;
        const char* origin;
    } origins[] = {
        {"Origin: https://one.example:8443\r\n", "https://one.example:8443"},
        {"Referer: https://two.example/page/x.html?q=1\r\n", "https://two.example"},
        {"Origin: null\r\nReferer: https://two.example/\r\n", "file://unknown"},
        {"", "file://unknown"},
    };
    for (const Case& c : origins)
    {
        const std::string text = std::string("POST /sign HTTP/1.1\r\n") + c.headers + "\r\n";
        EXPECT_EQ(ScsGetOrigin(text.c_str(), text.size()), c.origin) << c.headers;
    }
}

TEST(ScsRequestParts, OriginAndDigestChecks)
{
    EXPECT_TRUE(ScsCheckOrigin("https://a.example", "https"));
    EXPECT_TRUE(ScsCheckOrigin("HTTPS://a.example", "http;https"));
    EXPECT_FALSE(ScsCheckOrigin("http://a.example", "https"));
    EXPECT_FALSE(ScsCheckOrigin("httpsx://a.example", "https"));
    EXPECT_FALSE(ScsCheckOrigin("file://unknown", "https"));
    EXPECT_TRUE(ScsCheckOrigin("file://unknown", "https;file"));

    // The byte values are arbitrary; what counts is the length, 32 for SHA-256 and 20 for SHA-1.
    const std::vector<unsigned char> hash32(32, 7);
    const char* sha1 = ScsHashOid("SHA1");
    const char* sha256 = ScsHashOid("SHA256");
    EXPECT_STREQ(ScsHashOid("MD5"), sha256) << "an unknown name is SHA-256";
    EXPECT_FALSE(ScsCheckDigest(sha1, Base64(hash32)));
    EXPECT_TRUE(ScsCheckDigest(sha256, Base64(hash32)));
    EXPECT_TRUE(ScsCheckDigest(sha1, Base64(std::vector<unsigned char>(20, 1))));
    // 31 and 32 bytes both encode to 44 characters, so this case fails only if the decoded length
    // is checked, not the text's length.
    EXPECT_FALSE(ScsCheckDigest(sha256, Base64(std::vector<unsigned char>(31, 1))));
    EXPECT_FALSE(ScsCheckDigest(sha256, "not base64!"));
    EXPECT_STREQ(ScsAlgorithmName("1.2.840.10045.4.3.2"), "SHA256withECDSA");
    // This OID names the RSA key type and not a signature algorithm, so there is no name to give.
    EXPECT_EQ(ScsAlgorithmName("1.2.840.113549.1.1.1"), nullptr);
}

TEST(ScsRequestParts, NamesOfTheSelector)
{
    // The DER of the Name "CN=Alice" (a SET of one SEQUENCE of the OID
    // 2.5.4.3 and a UTF8String), as any encoder writes it.
    const std::vector<unsigned char> name = {0x30, 0x10, 0x31, 0x0E, 0x30, 0x0C, 0x06, 0x03, 0x55,
                                             0x04, 0x03, 0x0C, 0x05, 'A',  'l',  'i',  'c',  'e'};
    std::string text;
    // Plain entries pass unchanged, wildcard included, while those with the prefix, in any letter
    // case, are decoded and turned into name text. The results are joined with ";".
    ASSERT_TRUE(ScsJoinNames({"O=Rule*", "BASE64:" + Base64(name)}, text));
    EXPECT_EQ(text, "O=Rule*;CN=Alice");
    // "AAAA" is valid Base64 but decodes to three zero bytes, which are no DER name; one bad entry
    // fails the whole join.
    EXPECT_FALSE(ScsJoinNames({"base64:AAAA"}, text));
}

TEST(ScsRouter, AnswersByteForByte)
{
    const std::string options = Answer("OPTIONS /sign HTTP/1.1\r\nHost: x\r\n\r\n");
    const size_t server = options.find("\r\nServer: ");
    ASSERT_NE(server, std::string::npos);
    // The Server line is taken from the answer itself and put into the expected text, so its
    // variable part does not matter there, but its place among the headers does.
    const std::string serverLine = options.substr(server + 2, options.find("\r\n", server + 2) - server - 2);
    // Position 8 is the first character behind "Server: ". Equal positions mean that " SCS/"
    // follows the first word directly.
    EXPECT_EQ(serverLine.find(" SCS/"), serverLine.find(' ', 8)) << serverLine;
    EXPECT_EQ(WithoutDate(options), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + serverLine +
                                        "\r\nCache-Control: no-cache\r\n"
                                        "Access-Control-Allow-Methods: GET, POST\r\n"
                                        "Access-Control-Allow-Headers: Accept, Content-Type\r\n"
                                        "Access-Control-Max-Age: 3600\r\n"
                                        "Access-Control-Allow-Origin: *\r\n"
                                        "Accept: application/json, */*\r\n"
                                        "Date: *\r\n\r\n");

    // The lower-case method checks that "get" is routed like "GET".
    const std::string version = Answer("get /version HTTP/1.1\r\n\r\n");
    EXPECT_EQ(Body(version),
              "{\r\n  \"version\": \"1.0\",\r\n  \"httpMethods\": \"GET, POST\",\r\n"
              "  \"contentTypes\": \"data, digest\",\r\n"
              "  \"signatureTypes\": \"signature, pkcs7\",\r\n  \"selectorAvailable\": true,\r\n"
              "  \"hashAlgorithms\": \"SHA1, SHA224, SHA256, SHA384, SHA512\"\r\n}");
    // Compares the announced length with the body actually received, so a head computed for
    // another text would fail.
    EXPECT_NE(version.find("\r\nContent-Length: " + std::to_string(Body(version).size()) +
                           "\r\nContent-Type: application/json\r\n"),
              std::string::npos);

    // The first 403 comes from an http origin and the second from a missing one, both with
    // well-formed JSON. The 400 cases are a repeated name, 32 digest bytes under SHA1, an unknown
    // contentType and a head without its closing blank line.
    struct Case
    {
        std::string request;
        int status;
        const char* text;
    } cases[] = {
        {"DELETE /sign HTTP/1.1\r\n\r\n", 501, "Not Implemented: Requested functionality is not implemented"},
        {"POST /sign HTTP/1.1\r\nOrigin: http://a.example\r\n\r\n"
         "{\"content\": \"QUJD\", \"contentType\": \"data\", \"signatureType\": \"pkcs7\"}",
         403, "Forbidden: Request was denied"},
        {"POST /sign HTTP/1.1\r\n\r\n{\"content\": \"QUJD\", \"contentType\": \"data\", \"signatureType\": "
         "\"pkcs7\"}",
         403, "Forbidden: Request was denied"},
        {"POST /sign HTTP/1.1\r\nOrigin: https://a.example\r\n\r\n{\"content\": \"QUJD\", \"CONTENT\": "
         "\"QUJD\"}",
         400, "Bad Request: Request was malformed."},
        {"POST /sign HTTP/1.1\r\nOrigin: https://a.example\r\n\r\n{\"content\": \"" +
             Base64(std::vector<unsigned char>(32, 1)) +
             "\", \"contentType\": \"digest\", \"hashAlgorithm\": \"SHA1\", \"signatureType\": \"pkcs7\"}",
         400, "Bad Request: Request was malformed."},
        {"GET /sign?content=QUJD&contentType=text&signatureType=pkcs7 HTTP/1.1\r\n\r\n", 400,
         "Bad Request: Request was malformed."},
        {"POST /sign HTTP/1.1\r\nOrigin: https://a.example\r\n", 400, "Bad Request: Request was malformed."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Body(Answer(c.request)), ErrorBody(c.status, c.text)) << c.request;
}

TEST(ScsRouter, BufferTooSmallForTheAnswer)
{
    std::vector<char> buffer(300);
    const std::string request = "GET /version HTTP/1.1\r\n\r\n";
    // The router is told of 100 bytes although the vector has 300.
    const size_t length = ScsProcessRequest(request.c_str(), request.size(), buffer.data(), 100);
    EXPECT_EQ(length, 0u) << "no room even for the error";
    // 400 bytes are too few for the version answer but enough for the error, so the router
    // replaces the answer instead of cutting it short.
    EXPECT_EQ(Body(Answer(request, 400)),
              ErrorBody(500, "Internal Server Error: SCS is not working properly"));
}

} // namespace
