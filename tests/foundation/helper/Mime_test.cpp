/*
 * Checks the building and reading of single MIME parts: encoding bytes under a header, decoding a
 * part back into bytes and file name, and looking up one header value. Expected Base64 comes from
 * the system's base64 tool, so the encoder is not measured against itself. The file name tests
 * send names through encoder and decoder, while the tables for decoding and lookup feed
 * handwritten headers straight to the readers. Texts returned through a pointer belong to the
 * caller, and the tests hand them to an owning pointer right after the call.
 */
#include "foundation/helper/Mime.h"

#include "foundation/helper/ShellOracle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
using Text = std::unique_ptr<char, oracle::Freer>;

// The result is copied by the returned length before the owner frees it. A null result gives an
// empty string.
std::string Encode(const char* type, const char* encoding, const char* name, const std::string& bytes)
{
    char* out;
    int64_t length = MimeEncodePart(type, encoding, name, bytes.data(), bytes.size(), &out);
    Text owner(out);
    return out ? std::string(out, static_cast<size_t>(length)) : std::string();
}

// Splits the header at its line ends and leaves out the body. The part must contain the empty line
// that closes a header. The last line ends exactly there, so the next start lies past the end and
// the loop stops.
std::vector<std::string> HeaderLines(const std::string& part)
{
    std::vector<std::string> lines;
    size_t end = part.find("\r\n\r\n");
    for (size_t at = 0; at < end;)
    {
        size_t next = part.find("\r\n", at);
        lines.push_back(part.substr(at, next - at));
        at = next + 2;
    }
    return lines;
}

TEST(Mime, PartLayoutWithBase64Body)
{
    std::string bytes = oracle::Bytes(100, 3);
    // 100 bytes give 136 Base64 characters, in lines of 64, 64 and 8. The tool ends its last line
    // too, so the extra line end in the expected text is the one that closes the part.
    std::string body = oracle::ToCrLf(oracle::Run("base64 -w 64", bytes));
    EXPECT_EQ(Encode("application/pkcs7-signature", "base64", "smime.p7s", bytes),
              "MIME-Version: 1.0\r\n"
              "Content-Type: application/pkcs7-signature;\r\n"
              "\tname=\"smime.p7s\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment;\r\n"
              "\tfilename=\"smime.p7s\"\r\n"
              "\r\n" +
                  body + "\r\n");
    // Without a name, the name parameter and the whole Content-Disposition field disappear, but
    // the Content-Type line keeps its semicolon. Base64 is the encoding when the call names none.
    char* out;
    int64_t length = MimeEncodePart("text/plain", nullptr, "abc", 3, &out);
    Text owner(out);
    EXPECT_EQ(std::string(out, static_cast<size_t>(length)), "MIME-Version: 1.0\r\n"
                                                             "Content-Type: text/plain;\r\n"
                                                             "Content-Transfer-Encoding: base64\r\n"
                                                             "\r\n"
                                                             "YWJj\r\n\r\n");
}

TEST(Mime, OtherTransferEncodings)
{
    // An empty name is treated like none. With 7bit the body goes through unchanged and only gains
    // the closing line end.
    EXPECT_EQ(
        Encode("text/plain", "7bit", "", "hello"),
        "MIME-Version: 1.0\r\nContent-Type: text/plain;\r\nContent-Transfer-Encoding: 7bit\r\n\r\nhello\r\n");
    // A pointer that is neither null nor valid shows that the refusal itself sets the output to
    // null.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(MimeEncodePart("text/plain", "quoted-printable", nullptr, "x", 1, &out), 0);
    EXPECT_EQ(out, nullptr);
}

TEST(Mime, HostileFileNamesStayInsideTheirParameter)
{
    // Line breaks are dropped from a name, while quotes and backslashes survive because the writer
    // escapes them and the reader undoes it. Thus evil, CR, LF, Content-Type becomes
    // evilContent-Type within one quoted value instead of starting a header line.
    struct Case
    {
        const char* name;
        const char* readBack; // the name as a reader of the part sees it
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"a\"b.txt", "a\"b.txt"},
        {"back\\slash\"", "back\\slash\""},
        {"evil\r\nContent-Type: text/html", "evilContent-Type: text/html"},
        {"x\" filename=\"other.exe", "x\" filename=\"other.exe"},
        {"\r\n\r\nbody", "body"},
        {"caf\xc3\xa9 \xe2\x82\xac.pdf", "caf\xc3\xa9 \xe2\x82\xac.pdf"},
    };
    std::string bytes = oracle::Bytes(70, 11);
    for (const Case& c : cases)
    {
        std::string part = Encode("application/octet-stream", "base64", c.name, bytes);
        std::vector<std::string> lines = HeaderLines(part);
        // Six lines are version, type, name, encoding, disposition and filename. A line break
        // surviving in either parameter would raise the count.
        ASSERT_EQ(lines.size(), 6u) << c.name;
        for (const std::string& line : lines)
            EXPECT_TRUE(line.rfind("MIME-Version: ", 0) == 0 ||
                        line.rfind("Content-Type: application/", 0) == 0 ||
                        line.rfind("Content-Transfer-Encoding: ", 0) == 0 ||
                        line.rfind("Content-Disposition: ", 0) == 0 || line.rfind("\tname=\"", 0) == 0 ||
                        line.rfind("\tfilename=\"", 0) == 0)
                << line;

        char* fileName;
        // The part is longer than the bytes it encodes, so its size is always enough room for the
        // decoded data.
        std::string buffer(part.size(), '\0');
        EXPECT_EQ(MimeDecodePart(part.data(), part.size(), &fileName, buffer.data(), buffer.size()), 70);
        Text owner(fileName);
        ASSERT_TRUE(fileName) << c.name;
        EXPECT_STREQ(fileName, c.readBack);
        EXPECT_EQ(buffer.substr(0, 70), bytes);
    }
}

TEST(Mime, DecodePartRules)
{
    // The name parameter here is no substitute for a file name: the case without a disposition
    // expects null although name="n" is present.
    const std::string header = "MIME-Version: 1.0\r\nContent-Type: x/y;\r\n\tname=\"n\"\r\n";
    const std::string disposition = "Content-Disposition: attachment;\r\n\tfilename=\"a.bin\"\r\n";
    // A count of 0 stands for a refusal: an encoding other than base64, an empty body, a lone
    // Base64 character, or no empty line after the header. The file name is then null even if the
    // disposition carries one, so callers have nothing to free.
    struct Case
    {
        std::string part;
        int64_t count;
        const char* fileName;
    } cases[] = {
        {header + "Content-Transfer-Encoding: base64\r\n" + disposition + "\r\nQUJD\r\n", 3, "a.bin"},
        {header + "Content-Transfer-Encoding: BASE64\r\n\r\nQUJD", 3, nullptr},
        {header + "Content-Transfer-Encoding: 7bit\r\n" + disposition + "\r\nQUJD", 0, nullptr},
        {header + "Content-Transfer-Encoding: base64\r\n" + disposition + "\r\n", 0, nullptr},
        {header + "Content-Transfer-Encoding: base64\r\n" + disposition + "\r\nQ", 0, nullptr},
        {header + "Content-Transfer-Encoding: base64\r\n" + "QUJD", 0, nullptr}, // no header end
    };
    for (const Case& c : cases)
    {
        char* fileName = reinterpret_cast<char*>(1);
        char out[8];
        EXPECT_EQ(MimeDecodePart(c.part.data(), c.part.size(), &fileName, out, sizeof(out)), c.count)
            << c.part;
        Text owner(fileName);
        if (c.fileName)
            EXPECT_STREQ(fileName, c.fileName);
        else
            EXPECT_EQ(fileName, nullptr);
        if (c.count == 3)
        {
            EXPECT_EQ(std::string(out, 3), "ABC");
        }
    }
    // Decoding into the part's own buffer, without asking for the name.
    std::string part = cases[0].part;
    // This works in place because Base64 shrinks on decoding, four characters to three bytes, and
    // the body lies behind the header, so writing never overtakes reading.
    EXPECT_EQ(MimeDecodePart(part.data(), part.size(), nullptr, part.data(), part.size()), 3);
    EXPECT_EQ(part.substr(0, 3), "ABC");
}

TEST(Mime, HeaderValueTable)
{
    // Names match without regard to case and only as whole words outside quotes, so name= is not
    // found within filename=, nor filename= within a quoted value. An unquoted value ends at a
    // semicolon or line end. A quoted one keeps its semicolons and blanks, and a backslash yields
    // the character after it.
    struct Case
    {
        const char* header;
        const char* parameter;
        const char* value; // null: absent or empty
    } cases[] = {
        {"Content-Transfer-Encoding: base64\r\nX: y", "Content-Transfer-Encoding:", "base64"},
        {"content-transfer-encoding:base64;x", "Content-Transfer-Encoding:", "base64"},
        {"a;\tfilename=\"my file;1.txt\"\r\n", "filename=", "my file;1.txt"},
        {"a;\tfilename=\"q\\\"uote\\\\d\"", "filename=", "q\"uote\\d"},
        {"a;\tfilename=plain.txt; size=3", "filename=", "plain.txt"},
        {"\tname=\"x filename=y\"\r\n\tfilename=\"real\"", "filename=", "real"},
        {"\tfilename=\"n\"", "name=", nullptr}, // not a word of its own
        {"a; filename=\r\n", "filename=", nullptr},
        {"a; other=1", "filename=", nullptr},
    };
    for (const Case& c : cases)
    {
        // The non-null start value makes sure that an absent or empty value really resets the
        // pointer.
        char* out = reinterpret_cast<char*>(1);
        int64_t length = MimeGetHeaderValue(c.header, c.parameter, &out);
        Text owner(out);
        if (!c.value)
        {
            EXPECT_EQ(length, 0) << c.header;
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_TRUE(out) << c.header;
        EXPECT_STREQ(out, c.value);
        // The returned length leaves out the terminator and counts the text after unescaping:
        // q"uote\d has 8 characters.
        EXPECT_EQ(length, static_cast<int64_t>(strlen(c.value)));
    }
}
} // namespace
