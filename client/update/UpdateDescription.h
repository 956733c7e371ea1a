// The update description ("update.xml") and its checks.  A description is a
// signed XML text of this layout, written without line breaks or blanks
// between tags:
//   <Signature xmlns="http://www.w3.org/2000/09/xmldsig#">
//     <SignedInfo> CanonicalizationMethod, SignatureMethod (rsa-sha1,
//       rsa-sha256 or rsa-sha512 in the xmldsig namespace), Reference
//       URI="#<id>" with DigestMethod and DigestValue </SignedInfo>
//     <SignatureValue> Base64 of the RSA PKCS#1 v1.5 signature </SignatureValue>
//     <Object Id="<id>"><Vexlo xmlns=""> Time, Version, Package, Mode,
//       FileName, FileSize, FileChecksum, FileServer, InfoTitle,
//       InfoSubTitle, InfoText, InfoImage, InfoButton </Vexlo></Object>
//   </Signature>
// The signed texts are SignedInfo and Object each with the namespace of
// Signature inserted as their first attribute (Object keeps an xmlns of its
// own), Object without an enveloped Signature, and every empty-element tag
// written out as a start and an end tag.  The RSA keys are the data entries
// UpdateKey, UpdateKey0 ... UpdateKey9 of the installed global configuration
// (SubjectPublicKeyInfo or RSAPublicKey).
//
// Beyond the format's own rules the checks refuse what would let unsigned
// bytes count: the signature must recover the whole DigestInfo of the
// digest its SignatureMethod names, a description holds exactly one Object
// and one Vexlo, the Reference names the Object's Id, and the fields come
// from the verified object text only.
//
// Trace lines use the component word "Update".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The verified description (callers zero it before use).
struct UpdateInfo
{
    char Id[32];
    char Time[20];
    char DownloadUrl[260];
    uint64_t DigestLength; // used when creating
    char FileChecksum[128];
    char DigestName[32];      // used when creating
    uint64_t DigestMechanism; // PKCS#11 digest mechanism; 0: from the checksum's length
    char Version[16];
    char Package[32];
    char Mode[32];
    char InfoTitle[64];
    char InfoSubTitle[128];
    char InfoText[256];
    char InfoImage[64];
    char InfoButton[64];
    char FileName[128];
    uint64_t FileSize;
};

// Room of a download URL, terminator included.
constexpr size_t kUpdateUrlSize = 260;

// True when the description is valid and newer than the installation; the
// record is filled (partly on failure).
bool UpdateVerifyXml(const char* text, size_t length, UpdateInfo* info);
// The whole file through UpdateVerifyXml.
bool UpdateVerifyXmlFile(const char* path, UpdateInfo* info);
// True when one of the configured keys verifies the signature of the signed
// SignedInfo text.
bool UpdateVerifySignature(const char* signedInfo, const uint8_t* signature, size_t length);
// True when the key (DER SubjectPublicKeyInfo or RSAPublicKey) verifies it.
bool UpdateVerifyWithKey(const char* signedInfo, const uint8_t* key, size_t keyLength,
                         const uint8_t* signature, size_t length);
// True when the digest of the text (its empty elements expanded) matches the
// expected value: 20 or 35 bytes SHA-1, 32 or 51 SHA-256, 64 or 83 SHA-512,
// the last digest-length bytes compared.
bool UpdateCheckDigest(const uint8_t* expected, size_t length, const char* text);
// Every " />" written out as ">" and the end tag of its element.
std::string UpdateExpandEmptyElements(std::string text);
// True when every element of the object text's Vexlo content is listed in
// [Install Update] ContentSyntax.
bool UpdateCheckContent(const char* objectText);
// True when the described package is newer than the installed one.
bool UpdateIsNewer(const UpdateInfo* info);
// True when the file's digest matches the checksum (Base64) and its package
// signature holds (SignatureCheckFile).
bool UpdateVerifyPackageFile(const char* checksum, uint64_t mechanism, const char* path);
// True when the digest of the data matches the checksum: the mechanism, or
// with 0 the one the decoded checksum's length names; the decoded checksum
// must be exactly the digest's length.
bool UpdateCheckFileDigest(const char* checksum, uint64_t mechanism, const uint8_t* data, size_t length);
// [Install Update] LinkDownload with "<id>" replaced by the id, followed by
// the file name, into buffer (kUpdateUrlSize bytes).  False with an empty
// buffer when LinkDownload is absent or the URL does not fit.
bool UpdateGetDownloadUrl(const char* fileName, const char* id, char* buffer);
