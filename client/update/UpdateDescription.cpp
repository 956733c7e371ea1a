// The checks of an update description and of its package file (see the
// header for the format and what is refused).
#include "client/update/UpdateDescription.h"

#include "client/update/PackageSignature.h"
#include "client/update/UpdateSettingRows.h"
#include "client/update/Xml.h"
#include "der/asn1/CDerKeyPair.h"
#include "der/crypto/DigestContext.h"
#include "der/x509/CertVerify.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// An algorithm URI has to begin with this text, and what follows it is matched against the digest
// names in SignatureDigest.
constexpr const char* kXmlDsigPrefix = "http://www.w3.org/2000/09/xmldsig#rsa-";
constexpr size_t kNamespaceMax = 255;
// The longest name written into this size is "UpdateKey9", 10 characters and the terminator.
constexpr size_t kKeyNameSize = 16;

// Lets unique_ptr give back the blocks that HelperReadFile and CConfig::GetData hand out; they go
// to free, so the default delete would not match.
struct FreeDeleter
{
    void operator()(void* block) const { std::free(block); }
};

// The digest of the bytes into out (64 bytes); its length, 0 on failure.
size_t DigestOf(CK_MECHANISM_TYPE mechanism, const void* data, size_t length, uint8_t* out)
{
    DigestContext context;
    CK_ULONG outLength = 0;
    // The calls run in order and stop at the first failure. A length of 0 is the only sign of
    // failure, so callers test it before they compare anything.
    if (DigestInit(context, mechanism, nullptr, 0) != CKR_OK ||
        DigestUpdate(context, data, length) != CKR_OK || DigestFinal(context, out, outLength) != CKR_OK)
        return 0;
    return outLength;
}

// How many times the element's start tag stands in the text ("<" + name
// followed by a blank or ">").
size_t CountElements(const std::string& text, const char* name)
{
    const std::string open = std::string("<") + name;
    size_t count = 0;
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1))
    {
        // The character after the name decides: "<Object Id=" counts, while "<Objects>" does not.
        // "</Object>" never matches because of its slash.
        const size_t next = at + open.size();
        if (next < text.size() && (text[next] == ' ' || text[next] == '>'))
            ++count;
    }
    return count;
}

// The element with its tags as a text of its own; false when absent.
bool OuterText(const XML& document, const char* name, std::string& out)
{
    size_t start = 0;
    size_t length = 0;
    if (!document.Find(name, &start, &length, true))
        return false;
    out = document.Text().substr(start, length);
    return true;
}

// The element's content decoded from Base64; false when absent or empty.
bool Base64Element(const XML& document, const char* name, std::vector<uint8_t>& out)
{
    size_t size = 0;
    // The first call has no buffer and only asks for the size; the second one decodes. The size is
    // then taken from the second call, so the vector ends up with exactly the decoded bytes.
    if (!document.GetElementBase64(name, nullptr, &size) || size == 0)
        return false;
    out.resize(size);
    if (!document.GetElementBase64(name, out.data(), &size) || size == 0)
        return false;
    out.resize(size);
    return true;
}

// The digest mechanism of a SignatureMethod algorithm URI; 0 for others.
CK_MECHANISM_TYPE SignatureDigest(const char* algorithm)
{
    static constexpr struct
    {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
    } kMethods[] = {{"sha1", CKM_SHA_1}, {"sha256", CKM_SHA256}, {"sha512", CKM_SHA512}};
    const size_t prefix = std::strlen(kXmlDsigPrefix);
    if (std::strncmp(algorithm, kXmlDsigPrefix, prefix) != 0)
        return 0;
    // The rest of the URI must equal a name exactly: "sha256" after the prefix gives CKM_SHA256,
    // "sha256x" gives 0.
    for (const auto& method : kMethods)
        if (std::strcmp(algorithm + prefix, method.name) == 0)
            return method.mechanism;
    return 0;
}

// One field of the object text: empty when absent or longer than it keeps.
template <size_t N> void ReadField(const XML& object, const char* name, char (&field)[N])
{
    if (!object.GetElement(name, field, N))
        field[0] = 0;
}

// The signed object text of an Object element: the namespace inserted when
// it has no xmlns of its own, the first enveloped Signature removed, empty
// elements written out.
std::string SignedObjectText(const std::string& objectElement, const char* ns)
{
    XML object;
    object.SetText(objectElement.data(), objectElement.size());
    // Without a buffer the call only asks whether the attribute exists. Cut out of the document,
    // the Object no longer shows the namespace it inherits from Signature, yet canonical XML
    // writes it into the text that is digested, so it is put back here.
    if (!object.GetAttribute("Object", "xmlns", nullptr, 0))
        object.SetAttribute("Object", "xmlns", ns);
    std::string text = object.Text();
    size_t start = 0;
    size_t length = 0;
    // The offsets come from the object and are applied to the copy taken just before. They fit
    // because neither text changes in between, so the copy must stay after SetAttribute.
    if (object.Find("Signature", &start, &length, true))
        text.erase(start, length);
    return UpdateExpandEmptyElements(std::move(text));
}

// The fields of the record from the verified object text.
bool ReadRecord(const std::string& objectText, UpdateInfo* info)
{
    XML object;
    object.SetText(objectText.data(), objectText.size());
    // Id is the one field that must be present, since VerifyXml compares the signed Reference with
    // it. The other fields may be absent and are then left empty.
    if (!object.GetAttribute("Object", "Id", info->Id, sizeof info->Id))
        return false;
    if (!object.SelectElement(false))
        return false;
    ReadField(object, "Time", info->Time);
    ReadField(object, "Version", info->Version);
    ReadField(object, "Package", info->Package);
    ReadField(object, "Mode", info->Mode);
    ReadField(object, "FileName", info->FileName);
    ReadField(object, "FileChecksum", info->FileChecksum);
    ReadField(object, "InfoTitle", info->InfoTitle);
    ReadField(object, "InfoSubTitle", info->InfoSubTitle);
    ReadField(object, "InfoText", info->InfoText);
    ReadField(object, "InfoImage", info->InfoImage);
    ReadField(object, "InfoButton", info->InfoButton);
    char size[32] = {};
    info->FileSize = 0;
    // strtoull stops at the first character that is no digit, gives 0 when there is none and the
    // largest value on overflow. An absent FileSize also leaves 0.
    if (object.GetElement("FileSize", size, sizeof size))
        info->FileSize = std::strtoull(size, nullptr, 10);
    return true;
}

// Turns each "_ID_" of a display text into the marker "<id>" in place, so "Key _ID_ now" becomes
// "Key <id> now". The search goes on 4 characters later, behind the marker just written.
template <size_t N> void MarkId(char (&field)[N])
{
    // "_ID_" and "<id>" have the same length, so the text keeps its size.
    for (char* at = std::strstr(field, "_ID_"); at; at = std::strstr(at + 4, "_ID_"))
        std::memcpy(at, "<id>", 4);
}

// The text of a global setting; false when it is not configured.
bool GlobalText(const SettingRow& row, std::string& out)
{
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
        return false;
    const CSettingsReader settings(&config);
    // The buffer starts as zeros and is read back as a C string, so row.room must be at least 1.
    // The text is assigned even when the setting is not found, but is left alone when the
    // configuration cannot be opened.
    std::vector<char> value(row.room);
    const bool found = settings.Text(row, value.data(), value.size());
    out = value.data();
    return found;
}

} // namespace

// Rewrites empty elements as tag pairs, the form canonical XML uses, so that digests are taken
// over the same text as the signer's. "<Time />" becomes "<Time></Time>", and attributes stay in
// place. Only the form with a blank before the slash is rewritten; text without it comes back
// unchanged, so a second pass does no harm.
std::string UpdateExpandEmptyElements(std::string text)
{
    for (size_t at = text.find(" />"); at != std::string::npos; at = text.find(" />", at))
    {
        const size_t open = text.rfind('<', at);
        if (open == std::string::npos)
            break;
        const size_t blank = text.find(' ', open + 1);
        if (blank == std::string::npos)
            break;
        // The name ends at the first blank after "<", not at the one before the slash: in '<a
        // b="c" />' it is "a", and the result is '<a b="c"></a>'.
        const std::string name = text.substr(open + 1, blank - open - 1);
        const std::string replacement = "></" + name + ">";
        text.replace(at, 3, replacement);
        at += replacement.size();
    }
    return text;
}

// Compares the digest of the expanded text with an expected value whose length selects the
// algorithm. The value is either the bare digest of 20, 32 or 64 bytes or a DigestInfo, which puts
// 15 bytes before a SHA-1 digest and 19 before the two others (35, 51, 83). Other lengths are
// refused.
bool UpdateCheckDigest(const uint8_t* expected, size_t length, const char* text)
{
    if (!expected || !text)
        return false;
    CK_MECHANISM_TYPE mechanism = 0;
    switch (length)
    {
    case 20:
    case 35:
        mechanism = CKM_SHA_1;
        break;
    case 32:
    case 51:
        mechanism = CKM_SHA256;
        break;
    case 64:
    case 83:
        mechanism = CKM_SHA512;
        break;
    default:
        return false;
    }
    const std::string expanded = UpdateExpandEmptyElements(text);
    uint8_t digest[64];
    const size_t digestLength = DigestOf(mechanism, expanded.data(), expanded.size(), digest);
    // The digest is the tail of the expected value: with 51 bytes the comparison starts at 51 - 32
    // = 19, with 32 bytes at 0.
    return digestLength != 0 && std::memcmp(expected + length - digestLength, digest, digestLength) == 0;
}

// Checks an RSA signature over SignedInfo with one key: the signature is opened with the public
// key, and the payload must be the DigestInfo of the expanded text under the algorithm that the
// text itself names.
bool UpdateVerifyWithKey(const char* signedInfo, const uint8_t* key, size_t keyLength,
                         const uint8_t* signature, size_t length)
{
    if (!signedInfo || !key || !signature || length == 0)
        return false;
    CDerKeyPair pair;
    uint64_t type = 0;
    // The key may come in a form that Decode understands or as a bare RSA public key. Clear drops
    // what the first attempt left behind before the second decoder fills the same object.
    if (pair.Decode(key, keyLength) != kDerOk || pair.GetKeyType(&type) != kDerOk || type != CKK_RSA)
    {
        pair.Clear();
        if (pair.DecodeRsaPublicKey(key, keyLength) != kDerOk)
            return false;
    }
    // Modulus and exponent are both needed for the public operation, so a key that decodes without
    // either is refused here.
    if (pair.Magnitude(RSA_N).Empty() || pair.Magnitude(RSA_E).Empty())
        return false;
    // The opened payload is never longer than the signature, so a buffer of that length is enough.
    // payloadLength goes in as the room and is compared below as the length found.
    std::vector<uint8_t> payload(length);
    uint64_t payloadLength = payload.size();
    if (!pair.RsaPublicDecrypt(signature, length, payload.data(), &payloadLength))
        return false;
    // The payload must be the whole DigestInfo of the digest that the
    // SignatureMethod names: a bare digest, or a DigestInfo of another
    // algorithm, is no signature of this text.
    XML info;
    info.SetText(signedInfo, std::strlen(signedInfo));
    char algorithm[128] = {};
    if (!info.GetAttribute("SignatureMethod", "Algorithm", algorithm, sizeof algorithm))
        return false;
    const CK_MECHANISM_TYPE mechanism = SignatureDigest(algorithm);
    size_t headLength = 0;
    const uint8_t* head = DerDigestInfoHead(mechanism, &headLength);
    if (!head)
        return false;
    const std::string expanded = UpdateExpandEmptyElements(signedInfo);
    uint8_t digest[64];
    const size_t digestLength = DigestOf(mechanism, expanded.data(), expanded.size(), digest);
    // The exact length is tested first, which keeps both comparisons within the payload and leaves
    // no room for extra bytes. For SHA-256 it must be 19 + 32 = 51.
    return digestLength != 0 && payloadLength == headLength + digestLength &&
           std::memcmp(payload.data(), head, headLength) == 0 &&
           std::memcmp(payload.data() + headLength, digest, digestLength) == 0;
}

// Tries up to eleven configured keys, "UpdateKey" and then "UpdateKey0" to "UpdateKey9", and
// accepts the first that verifies. Several keys can therefore be valid side by side. Without a
// configured key nothing verifies.
bool UpdateVerifySignature(const char* signedInfo, const uint8_t* signature, size_t length)
{
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
        return false;
    for (int index = -1; index <= 9; ++index)
    {
        char name[kKeyNameSize];
        if (index < 0)
            std::snprintf(name, sizeof name, "UpdateKey");
        else
            std::snprintf(name, sizeof name, "UpdateKey%d", index);
        uint8_t* bytes = nullptr;
        size_t count = 0;
        // A missing entry is skipped rather than ending the search, so the numbering may have
        // gaps.
        if (config.GetData(name, &bytes, &count) != CKR_OK || !bytes)
            continue;
        const std::unique_ptr<uint8_t, FreeDeleter> hold(bytes);
        if (UpdateVerifyWithKey(signedInfo, bytes, count, signature, length))
            return true;
    }
    return false;
}

// Accepts the object only if each tag that NextTag reports is in the configured list, ignoring
// case. A missing list refuses the object.
bool UpdateCheckContent(const char* objectText)
{
    if (!objectText)
        return false;
    XML object;
    object.SetText(objectText, std::strlen(objectText));
    if (!object.SelectElement(false))
        return false;
    std::string syntax;
    if (!GlobalText(update_settings::kContentSyntax, syntax))
        return false;
    std::vector<std::string> allowed;
    // Splits at ";". For "Time;Mode" the entries end at 4 and 9, and the next start, 10, lies past
    // the size of 9 and ends the loop. Empty entries are kept here but match no tag below.
    for (size_t at = 0; at <= syntax.size();)
    {
        const size_t end = std::min(syntax.find(';', at), syntax.size());
        allowed.push_back(syntax.substr(at, end - at));
        at = end + 1;
    }
    char name[256];
    size_t index = 0;
    while (object.NextTag(name, sizeof name, &index))
    {
        bool listed = false;
        for (const std::string& entry : allowed)
            listed = listed || (!entry.empty() && StrCompareNoCase(entry.c_str(), name) == 0);
        if (!listed)
        {
            TraceWrite("Update - Content tag '%s' NOT allowed", name);
            return false;
        }
    }
    return true;
}

// Decides whether the described package may replace the installed one. Version and build are
// compared as text, which orders numbers correctly only at equal length, so a different length is
// refused. With "0500" build "0012" installed, "0500" with "0013" passes this part, while "0500"
// with "0012" does not.
bool UpdateIsNewer(const UpdateInfo* info)
{
    if (!info)
        return false;
    std::string version;
    if (!GlobalText(helper_settings::kInstallVersion, version))
        return false;
    const std::string newVersion = info->Version;
    if (newVersion.find('.') != std::string::npos || newVersion.size() != version.size() ||
        version > newVersion)
        return false;
    const bool sameVersion = version == newVersion;
    std::string build;
    if (!GlobalText(helper_settings::kInstallBuild, build))
        return false;
    const std::string package = info->Package;
    // A stated build must not be lower than the installed one, even when the version is higher. An
    // empty one passes here.
    if (!package.empty() && (package.size() != build.size() || build > package))
        return false;
    // At the same version the build must be strictly higher. An empty package sorts before any
    // text, so it is accepted only together with a higher version.
    if (sameVersion && !(package > build))
        return false;
    std::string last;
    // The result is not tested because this setting is optional: an empty text skips the
    // comparison of Time.
    GlobalText(update_settings::kPackageLast, last);
    if (!last.empty())
    {
        const std::string time = info->Time;
        if (time.size() != last.size() || !(time < last))
            return false;
    }
    return true;
}

// Builds the address from the configured link, with each "<id>" replaced, and the file name
// appended: "get/<id>/" with id "7" and "a.bin" gives "get/7/a.bin". The buffer must hold
// kUpdateUrlSize bytes. It is emptied first, so it holds an empty string after a failure.
bool UpdateGetDownloadUrl(const char* fileName, const char* id, char* buffer)
{
    if (!buffer)
        return false;
    buffer[0] = 0;
    std::string link;
    if (!GlobalText(update_settings::kLinkDownload, link) || link.empty())
        return false;
    const std::string marker = "<id>";
    const std::string idText = id ? id : "";
    // The search goes on behind the inserted id, so an id that itself contains the marker cannot
    // make the loop run forever.
    for (size_t at = link.find(marker); at != std::string::npos; at = link.find(marker, at + idText.size()))
        link.replace(at, marker.size(), idText);
    link += fileName ? fileName : "";
    // Equality is refused too, because the terminator needs one byte of the buffer.
    if (link.size() >= kUpdateUrlSize)
        return false;
    std::memcpy(buffer, link.c_str(), link.size() + 1);
    return true;
}

namespace
{

// The order of the checks carries the trust: a configured key vouches for SignedInfo, the
// DigestValue in it vouches for the Object, and only then are the tags checked and the fields
// read, from the very text that was digested. info may already be filled when a later check fails,
// so it counts only when the result is true.
bool VerifyXml(const char* text, size_t length, UpdateInfo* info)
{
    XML document;
    document.SetText(text, length);
    const std::string& whole = document.Text();
    // The root is Signature with its namespace; one Object and one Vexlo.
    char ns[kNamespaceMax + 1] = {};
    std::string signedInfoElement;
    std::string objectElement;
    std::vector<uint8_t> signature;
    // The size test must stand before the second compare: with fewer than 12 characters, the
    // length of "</Signature>", the subtraction would wrap around.
    if (whole.compare(0, 10, "<Signature") != 0 || whole.size() < 12 ||
        whole.compare(whole.size() - 12, 12, "</Signature>") != 0 ||
        !document.GetAttribute("Signature", "xmlns", ns, sizeof ns) ||
        !OuterText(document, "SignedInfo", signedInfoElement) ||
        !OuterText(document, "Object", objectElement) ||
        !Base64Element(document, "SignatureValue", signature))
        return false;
    // Exactly one of each is allowed, so that the Object found by name cannot be confused with a
    // second one elsewhere in the document.
    if (CountElements(whole, "Object") != 1 || CountElements(whole, "Vexlo") != 1)
    {
        TraceWrite("Update - Invalid content structure");
        return false;
    }
    XML signedInfo;
    signedInfo.SetText(signedInfoElement.data(), signedInfoElement.size());
    // SignedInfo inherits its namespace from Signature, and canonical XML writes it into the
    // signed text. Without this line the digest would be taken over a different text.
    signedInfo.SetAttribute("SignedInfo", "xmlns", ns);
    std::vector<uint8_t> digestValue;
    if (!Base64Element(signedInfo, "DigestValue", digestValue))
        return false;
    const std::string objectText = SignedObjectText(objectElement, ns);

    if (!UpdateVerifySignature(signedInfo.Text().c_str(), signature.data(), signature.size()))
    {
        TraceWrite("Update - Invalid content signature");
        return false;
    }
    if (!UpdateCheckDigest(digestValue.data(), digestValue.size(), objectText.c_str()))
    {
        TraceWrite("Update - Invalid content digest");
        return false;
    }
    if (!UpdateCheckContent(objectText.c_str()))
    {
        TraceWrite("Update - Invalid content value");
        return false;
    }
    if (!ReadRecord(objectText, info))
        return false;
    // The signed Reference must name this Object.
    char uri[sizeof info->Id + 1] = {};
    // The buffer is one larger than Id to make room for the "#": an Id of "a1" needs the URI
    // "#a1".
    if (!signedInfo.GetAttribute("Reference", "URI", uri, sizeof uri) || uri[0] != '#' ||
        std::strcmp(uri + 1, info->Id) != 0)
    {
        TraceWrite("Update - Invalid content reference");
        return false;
    }
    // The result is ignored on purpose of the flow: without a configured link DownloadUrl is just
    // empty, and the description can still be accepted.
    UpdateGetDownloadUrl(info->FileName, "", info->DownloadUrl);
    if (!UpdateIsNewer(info))
    {
        TraceWrite("Update - Invalid package info");
        return false;
    }
    // The markers are changed in the record's copies, after the digest has been checked, so the
    // signed text itself is not touched.
    MarkId(info->InfoTitle);
    MarkId(info->InfoSubTitle);
    MarkId(info->InfoText);
    return true;
}

} // namespace

// Keeps exceptions, such as a failed allocation in the string work, from reaching the caller and
// turns them into a refusal.
bool UpdateVerifyXml(const char* text, size_t length, UpdateInfo* info)
{
    if (!text || !info)
        return false;
    try
    {
        return VerifyXml(text, length, info);
    }
    catch (...)
    {
        TraceWrite("Update - Exception");
        return false;
    }
}

// A null path or a file that yields no block is refused. The block is freed when the function
// returns, so the record must not point into it; its text fields are arrays that hold copies.
bool UpdateVerifyXmlFile(const char* path, UpdateInfo* info)
{
    char* bytes = nullptr;
    const size_t length = path ? HelperReadFile(&bytes, path) : 0;
    if (!bytes)
        return false;
    const std::unique_ptr<char, FreeDeleter> hold(bytes);
    return UpdateVerifyXml(bytes, length, info);
}

// Compares the data with a Base64 checksum. A mechanism of 0 lets the decoded length choose the
// algorithm; a given one must have a digest of just that length. Null data is accepted only with
// length 0.
bool UpdateCheckFileDigest(const char* checksum, uint64_t mechanism, const uint8_t* data, size_t length)
{
    if (!checksum || (!data && length))
        return false;
    uint8_t expected[128];
    const int64_t decoded = Base64Decode(expected, sizeof expected, checksum, std::strlen(checksum));
    if (decoded <= 0)
        return false;
    if (mechanism == 0)
        mechanism = DigestMechanismFromLength(static_cast<size_t>(decoded));
    // A checksum shorter than the digest would compare only its own bytes.
    if (mechanism == 0 || DigestLength(mechanism) != static_cast<uint64_t>(decoded))
        return false;
    uint8_t digest[64];
    // For empty input without a pointer the expected bytes stand in as a non-null address; with
    // length 0 none of them is digested.
    const size_t digestLength = DigestOf(mechanism, data ? data : expected, length, digest);
    return digestLength == static_cast<size_t>(decoded) && std::memcmp(digest, expected, digestLength) == 0;
}

// The package must pass both tests: its bytes match the checksum from the description, and its
// detached signature holds and names the maker. The checksum comes first, so a damaged download
// ends before the certificate work. The catch belongs to the whole function body and turns any
// exception into false.
bool UpdateVerifyPackageFile(const char* checksum, uint64_t mechanism, const char* path)
try
{
    char* bytes = nullptr;
    const size_t length = path ? HelperReadFile(&bytes, path) : 0;
    if (!bytes)
        return false;
    const std::unique_ptr<char, FreeDeleter> hold(bytes);
    if (!UpdateCheckFileDigest(checksum, mechanism, reinterpret_cast<const uint8_t*>(bytes), length))
    {
        TraceWrite("Update - Invalid package digest");
        return false;
    }
    return SignatureCheckFile(path);
}
catch (...)
{
    TraceWrite("Update - Exception");
    return false;
}
