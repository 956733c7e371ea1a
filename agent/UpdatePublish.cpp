// The publisher's side of update descriptions: "-update create", "-update
// sign" and "-update verify".
#include "agent/Update.h"

#include "client/CWrapperPkcs11.h"
#include "client/CertificateLists.h"
#include "client/CertificateSigning.h"
#include "client/update/Xml.h"
#include "der/crypto/DigestContext.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/TimeText.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <strings.h>
#include <utility>
#include <vector>

namespace
{

// Creates, signs and verifies update descriptions on the publisher's side. UpdateCreate turns
// options and, if given, a package's size and digest into an XML file. UpdateSign then wraps that
// content into an XML signature, replaces the file and stores the signer's public key beside it
// when the path names a folder. UpdateVerifyCommand finally checks a package against its
// description, whose path it derives the same way as UpdateCreate. The steps build on each other's
// files, so they run in this order.
constexpr const char* kNamespace = "http://www.w3.org/2000/09/xmldsig#";
// These bytes are signed as they stand, so the text is already in canonical form: explicit end
// tags, no white space between elements, and the namespace on SignedInfo itself. A change of a
// single character changes the signature.
constexpr const char* kSignedInfoTemplate =
    "<SignedInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><CanonicalizationMethod "
    "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"></CanonicalizationMethod><SignatureMethod "
    "Algorithm=\"http://www.w3.org/2000/09/xmldsig#_ALG_SIGN_\"></SignatureMethod><Reference "
    "URI=\"#_ID_\"><DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#_ALG_HASH_\"></"
    "DigestMethod><DigestValue>_HASH_VALUE_</DigestValue></Reference></SignedInfo>";
// The signature of a 4096-bit RSA key: 4096 / 8 = 512 bytes.
constexpr size_t kMaxSignature = 512;
// A 512-byte modulus plus 64 bytes for the exponent and the DER framing.
constexpr size_t kMaxKeyInfo = 576;

// Ties a digest to its signature algorithm, so that the description's digest and the signature use
// the same hash.
struct Algorithm
{
    // Also written into the algorithm identifiers of the signature, so the spelling matters.
    const char* name;
    uint64_t mechanism;
    uint64_t length;
    // The signature algorithm of CertificateSignExtern: RSA PKCS#1 v1.5 with
    // this digest.
    const char* signatureOid;
};

constexpr Algorithm kAlgorithms[] = {
    {"sha1", CKM_SHA_1, 20, "1.2.840.113549.1.1.5"},
    {"sha256", CKM_SHA256, 32, "1.2.840.113549.1.1.11"},
    {"sha512", CKM_SHA512, 64, "1.2.840.113549.1.1.13"},
};

// Null for a digest that is not in the table. UpdateDigestBase64 relies on this to keep digests
// within its 64 bytes.
const Algorithm* FindAlgorithm(uint64_t mechanism)
{
    for (const auto& algorithm : kAlgorithms)
        if (algorithm.mechanism == mechanism)
            return &algorithm;
    return nullptr;
}

// An option's value; false when it is absent, empty or longer than max.
bool Option(const char* options, const char* name, size_t max, std::string& value)
{
    // One character more than allowed plus the terminator: for a maximum of 31 the buffer holds 32
    // characters, so a value that is too long shows as such even when it is cut. The caller's
    // value is changed only on success.
    std::unique_ptr<char[]> buffer(new char[max + 2]());
    if (!HelperGetOption(options, name, buffer.get(), max + 2) || !buffer[0] ||
        std::strlen(buffer.get()) > max)
        return false;
    value = buffer.get();
    return true;
}

// False when one of the options is given with a value longer than its
// maximum: such a command is refused rather than run on a cut value.
bool OptionsFit(const char* options, std::initializer_list<std::pair<const char*, size_t>> limits)
{
    // Needed beside Option, which returns the same false for an absent and an overlong value;
    // UpdateCreate would otherwise treat an overlong optional value as not given.
    for (const auto& [name, max] : limits)
    {
        std::vector<char> buffer(max + 2);
        if (HelperGetOption(options, name, buffer.data(), buffer.size()) && std::strlen(buffer.data()) > max)
        {
            TraceWrite("Update - Option %s longer than %zu characters", name, max);
            return false;
        }
    }
    return true;
}

// "-algorithm" into the record: sha1 when absent.
bool TakeAlgorithm(const char* options, UpdateInfo* info)
{
    std::string name = "sha1";
    // The call without a buffer asks only whether the option is present. An empty or overlong name
    // is thus an error and does not fall back to sha1.
    if (HelperGetOption(options, "-algorithm", nullptr, 0) && !Option(options, "-algorithm", 31, name))
        return false;
    if (!UpdateSetDigestAlgorithm(name.c_str(), info))
    {
        TraceWrite("Update - Unknown digest '%s'", name.c_str());
        return false;
    }
    return true;
}

// The file name of a path: after the last "/" or "\".
const char* FileNameOf(const char* path)
{
    // The result points into the given path and lives only as long as it does. A path that ends in
    // a separator gives an empty name.
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}

// A text that stands in an attribute or element of the description as it
// is: no markup and no quote.
bool IsPlainText(const std::string& text)
{
    // Such text is refused, not escaped, so what is stored equals what was given. An empty text
    // passes.
    return text.find_first_of("<>&\"") == std::string::npos;
}

} // namespace

// The search goes on behind the inserted text, so a value that contains the placeholder is not
// expanded again and the loop ends. The placeholder must not be empty, as an empty one is found at
// every position.
void UpdateReplaceAll(std::string& text, const char* what, const std::string& with)
{
    const size_t length = std::strlen(what);
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, length, with);
}

// Case is ignored, but the table's spelling is stored: "SHA256" is recorded as "sha256". The
// record is untouched when the name is unknown.
bool UpdateSetDigestAlgorithm(const char* name, UpdateInfo* info)
{
    if (!name || !info)
        return false;
    for (const auto& algorithm : kAlgorithms)
        if (strcasecmp(name, algorithm.name) == 0)
        {
            std::snprintf(info->DigestName, sizeof info->DigestName, "%s", algorithm.name);
            info->DigestLength = algorithm.length;
            info->DigestMechanism = algorithm.mechanism;
            return true;
        }
    return false;
}

// The caller provides 128 bytes; the longest digest, 64 bytes of sha512, takes 88 characters and
// the terminator.
bool UpdateDigestBase64(const void* data, size_t length, uint64_t mechanism, char* out)
{
    out[0] = 0;
    uint8_t digest[64];
    CK_ULONG digestLength = sizeof digest;
    DigestContext context;
    if (!FindAlgorithm(mechanism) || DigestInit(context, mechanism, nullptr, 0) != CKR_OK ||
        DigestUpdate(context, data, length) != CKR_OK || DigestFinal(context, digest, digestLength) != CKR_OK)
        return false;
    return Base64Encode(out, 128, digest, digestLength) >= 0;
}

bool UpdateDerivePath(const char* packagePath, std::string& xmlPath)
{
    const char* name = FileNameOf(packagePath);
    // The first dot of the file name counts, not the last: "dist/app-1.2.pkg" gives
    // "dist/app-1.xml". Dots in folder names are ignored, and a name without a dot fails.
    const char* dot = std::strchr(name, '.');
    if (!*name || !dot)
        return false;
    xmlPath.assign(packagePath, dot + 1);
    xmlPath += "xml";
    return true;
}

// Options are checked and the package is read before the output file is touched, so a refused
// command leaves an existing description in place.
bool UpdateCreate(const char* options)
{
    UpdateInfo info = {};
    char time[20] = {};
    std::string version;
    // The limits repeat those of the Option calls below and must be changed together with them.
    if (!HelperTimeStamp(time, 0, true) || !TakeAlgorithm(options, &info) ||
        !OptionsFit(options, {{"-version", 15},
                              {"-file", 259},
                              {"-package", 31},
                              {"-server", 63},
                              {"-mode", 31},
                              {"-title", 63},
                              {"-subtitle", 127},
                              {"-text", 255},
                              {"-button", 63},
                              {"-xml", 259}}))
        return false;
    if (!Option(options, "-version", 15, version))
    {
        TraceWrite("Update - Create: no version");
        return false;
    }
    std::string file, package, server, mode, output;
    std::string infoTexts[4];
    // Same order as kInfoNames below, since infoTexts is filled and written by index.
    const struct
    {
        const char* option;
        size_t max;
    } kTexts[] = {{"-title", 63}, {"-subtitle", 127}, {"-text", 255}, {"-button", 63}};
    const bool hasFile = Option(options, "-file", 259, file);
    // Without the option the package name is the Build value of the global configuration; if that
    // is absent too, the element is left out.
    if (!Option(options, "-package", 31, package))
        ConfigReadGlobalValue("Install", "Build", package);
    Option(options, "-server", 63, server);
    Option(options, "-mode", 31, mode);
    for (size_t i = 0; i < 4; ++i)
    {
        std::string& text = infoTexts[i];
        if (!Option(options, kTexts[i].option, kTexts[i].max, text))
            continue;
        // These texts arrive percent-encoded, so "New%20version" becomes "New version". Decoding
        // never lengthens the text, so a copy with a terminator is enough.
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back(0);
        PercentDecodeInPlace(buffer.data(), buffer.size());
        text = buffer.data();
    }
    // Runs after the decoding, so a "<" given as "%3C" is found too.
    for (const std::string* text :
         {&version, &package, &server, &mode, &infoTexts[0], &infoTexts[1], &infoTexts[2], &infoTexts[3]})
        if (!IsPlainText(*text))
        {
            TraceWrite("Update - Create: a value holds markup");
            return false;
        }
    std::string checksum, fileName;
    size_t fileSize = 0;
    if (hasFile)
    {
        char* bytes = nullptr;
        fileSize = HelperReadFile(&bytes, file.c_str());
        // The buffer comes from the C allocator and is released with free on each way out of this
        // block.
        std::unique_ptr<char, decltype(&std::free)> hold(bytes, &std::free);
        char digest[128];
        if (!bytes || !UpdateDigestBase64(bytes, fileSize, info.DigestMechanism, digest))
        {
            TraceWrite("Update - Create: cannot read '%s'", file.c_str());
            return false;
        }
        checksum = digest;
        fileName = FileNameOf(file.c_str());
        if (fileName.size() > 127 || !IsPlainText(fileName))
            return false;
    }
    // An explicit -xml wins; otherwise the description is placed beside the package. With neither
    // option there is nowhere to write.
    if (!Option(options, "-xml", 259, output) && !(hasFile && UpdateDerivePath(file.c_str(), output)))
    {
        TraceWrite("Update - Create: no output path");
        return false;
    }
    // A package named "app.xml" derives its own path as output, and the next step would delete it.
    if (hasFile && output == file)
    {
        TraceWrite("Update - Create: the output would replace the package");
        return false;
    }
    HelperRemoveFile(output.c_str());

    XML document;
    document.Append("Time", time);
    document.Append("Version", version.c_str());
    if (!package.empty())
        document.Append("Package", package.c_str());
    if (!mode.empty())
        document.Append("Mode", mode.c_str());
    // The file elements are written as a group: -server without -file is accepted but adds
    // nothing.
    if (!fileName.empty() && !checksum.empty())
    {
        document.Append("FileName", fileName.c_str());
        document.Append("FileSize", std::to_string(fileSize).c_str());
        document.Append("FileChecksum", checksum.c_str());
        if (!server.empty())
            document.Append("FileServer", server.c_str());
    }
    const char* kInfoNames[] = {"InfoTitle", "InfoSubTitle", "InfoText", "InfoButton"};
    for (size_t i = 0; i < 4; ++i)
        if (!infoTexts[i].empty())
            document.Append(kInfoNames[i], infoTexts[i].c_str());
    document.Wrap(XML::kProductElement);
    // The empty namespace keeps this element out of the signature namespace that the enclosing
    // Object declares once the description is signed.
    document.SetAttribute(XML::kProductElement, "xmlns", "");
    const std::string text = std::string(XML::kDeclaration) + document.Text();
    if (!HelperWriteFile(text.data(), text.size(), output.c_str()))
        return false;
    TraceWrite("Update - Created '%s'", output.c_str());
    return true;
}

// Looks up the certificate by thumbprint among those collected and signs with its key. The
// signature and public key info are assigned only on success.
bool UpdateSignWithCertificate(const char* thumbprint, uint64_t mechanism, const std::string& data,
                               std::string& signature, std::string& keyInfo)
{
    const Algorithm* algorithm = FindAlgorithm(mechanism);
    // A SHA-1 thumbprint has 20 bytes, hence 40 hex digits.
    if (!thumbprint || std::strlen(thumbprint) != 40 || !algorithm)
    {
        TraceWrite("Update - Signing certificate: thumbprint of 40 digits expected");
        return false;
    }
    for (const char* p = thumbprint; *p; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p)))
            return false;
    // The tokens are reached through the client, initialised for this
    // signature unless the process already has it.
    CWrapperPkcs11& client = WrapperPkcs11();
    // True only when this call did the initialisation. The client is finalised at the end in that
    // case alone, so a process already using it keeps its state.
    const bool own = !client.IsInitialised() && client.C_Initialize(nullptr) == CKR_OK;
    constexpr size_t kCapacity = 64;
    CCertificate* list[kCapacity] = {};
    CertificateListCollect(list, kCapacity, 0, nullptr, nullptr, false, true, false);
    CCertificate* signer = nullptr;
    // The first match is used. The pointer is borrowed from the list, which keeps ownership of the
    // record.
    for (CCertificate* record : list)
    {
        const uint8_t* der = nullptr;
        uint64_t length = 0;
        if (record && !signer && record->GetEncoding(&der, &length) &&
            CertificateIsThumbprint(der, length, thumbprint))
            signer = record;
    }
    bool signedOk = false;
    if (!signer)
        TraceWrite("Update - Signing certificate %s not found", thumbprint);
    else
    {
        uint8_t info[kMaxKeyInfo];
        uint64_t infoLength = sizeof info;
        uint8_t* bytes = nullptr;
        uint64_t length = 0;
        // The data is passed whole, not as a digest, because the signature algorithm names the
        // hash to apply. A signature that is empty or above the limit counts as a failure even if
        // signing reported success.
        if (signer->cert.GetPublicKeyInfo(info, &infoLength) == 0 &&
            CertificateSignExtern(nullptr, nullptr, algorithm->signatureOid, signer, nullptr,
                                  reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0,
                                  kCertificateSignRaw, false, 0, &bytes, &length) == CKR_OK &&
            length > 0 && length <= kMaxSignature)
        {
            signature.assign(reinterpret_cast<char*>(bytes), length);
            keyInfo.assign(reinterpret_cast<char*>(info), infoLength);
            signedOk = true;
        }
        // Outside the success branch, because a signature refused for its length has to be
        // released too. Deleting null does nothing.
        delete[] bytes;
        if (!signedOk)
            TraceWrite("Update - Signing with certificate %s FAILED", thumbprint);
    }
    // Only now, because signer points to one of these records.
    for (CCertificate* record : list)
        if (record)
            CertificateFree(record);
    if (own)
        client.C_Finalize(nullptr);
    return signedOk;
}

bool UpdateSign(const char* options)
{
    return UpdateSignWith(options, UpdateSignWithCertificate);
}

// Takes the signer as a parameter, so the document handling does not depend on where the key is
// kept. A signer gets the thumbprint, the digest mechanism and the SignedInfo text, and has to
// supply the raw signature and the public key info.
bool UpdateSignWith(const char* options, const UpdateSigner& signer)
{
    UpdateInfo info = {};
    std::string id, file, thumbprint;
    if (!TakeAlgorithm(options, &info) || !OptionsFit(options, {{"-id", 31}, {"-file", 259}}))
        return false;
    if (!Option(options, "-id", 31, id) || !Option(options, "-file", 259, file) ||
        !Option(options, "-certificate", 64, thumbprint) || !IsPlainText(id))
    {
        TraceWrite("Update - Sign: -id, -file and -certificate are required");
        return false;
    }
    // The input is read here and replaced only at the end: every failure
    // before leaves it as it was.
    XML document;
    document.ReadFile(file.c_str());
    if (!document.SelectElement(true))
    {
        TraceWrite("Update - Sign: no content in '%s'", file.c_str());
        return false;
    }
    document.Wrap("Object");
    document.SetAttribute("Object", "Id", id.c_str());
    // Set before hashing because the canonical form of the referenced Object carries its
    // namespace. The digest covers exactly this text, so it must not be altered before it goes
    // into the body.
    document.SetAttribute("Object", "xmlns", kNamespace);
    const std::string objectText = document.Text();
    char digest[128];
    if (!UpdateDigestBase64(objectText.data(), objectText.size(), info.DigestMechanism, digest))
        return false;
    std::string signedInfo = kSignedInfoTemplate;
    // Base64 has no underscore, so the later replacements cannot hit the digest. With sha256 the
    // signature method ends in "rsa-sha256".
    UpdateReplaceAll(signedInfo, "_HASH_VALUE_", digest);
    UpdateReplaceAll(signedInfo, "_ID_", id);
    UpdateReplaceAll(signedInfo, "_ALG_HASH_", info.DigestName);
    UpdateReplaceAll(signedInfo, "_ALG_SIGN_", std::string("rsa-") + info.DigestName);

    std::string signature, keyInfo;
    // The sizes are checked again here because the signer can be any function.
    if (!signer(thumbprint.c_str(), info.DigestMechanism, signedInfo, signature, keyInfo) ||
        signature.empty() || signature.size() > kMaxSignature || keyInfo.empty() ||
        keyInfo.size() > kMaxKeyInfo)
        return false;
    std::unique_ptr<char, decltype(&std::free)> signatureText(
        Base64EncodeToString(signature.data(), signature.size()), &std::free);
    if (!signatureText)
        return false;

    XML result;
    // Uses the very strings that were signed and hashed, not a rebuilt version.
    const std::string body =
        signedInfo + "<SignatureValue>" + signatureText.get() + "</SignatureValue>" + objectText;
    result.SetText(body.data(), body.size());
    result.Wrap("Signature");
    // Signature declares the namespace for its children, so their own declarations are redundant
    // in the file. Canonicalization puts them back, which gives the signed and hashed bytes again.
    if (!result.RemoveXmlns("SignedInfo") || !result.RemoveXmlns("Object"))
        return false;
    result.SetAttribute("Signature", "xmlns", kNamespace);

    const size_t slash = file.find_last_of("/\\");
    if (slash != std::string::npos)
    {
        // The key goes beside the description: "/pub/app.xml" gives "/pub/update_key.cfg". It is
        // written before the description is replaced, so a failure here leaves the input unsigned.
        const std::string keyPath = file.substr(0, slash + 1) + "update_key.cfg";
        CConfig config;
        const bool written = config.Open(1, keyPath.c_str()) == CKR_OK &&
                             config.SetData("UpdateKey", keyInfo.data(), keyInfo.size()) == CKR_OK &&
                             config.Close(true) == CKR_OK;
        if (!written)
        {
            TraceWrite("Update - Cannot write '%s'", keyPath.c_str());
            return false;
        }
    }
    const std::string text = std::string(XML::kDeclaration) + result.Text();
    if (!HelperWriteFile(text.data(), text.size(), file.c_str()))
        return false;
    TraceWrite("Update - Signed '%s'", file.c_str());
    return true;
}

bool UpdateVerifyCommand(const char* options)
{
    std::string file, description;
    // The option names the package; the description is expected at the derived path, so one
    // created elsewhere through -xml is not found.
    if (!Option(options, "-file", 259, file) || !UpdateDerivePath(file.c_str(), description))
        return false;
    UpdateInfo info = {};
    // The order matters: the checksum for the package comes from the record that verifying the
    // description fills.
    const bool valid = UpdateVerifyXmlFile(description.c_str(), &info) &&
                       UpdateVerifyPackageFile(info.FileChecksum, 0, file.c_str());
    TraceWrite("Update - Verify '%s' %s", file.c_str(), valid ? "OK" : "FAILED");
    return valid;
}
