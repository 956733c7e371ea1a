/*
 * Writes, imports and deletes certificates and keys on PKCS#11 tokens. An operation typically
 * decodes its input in place, settles on a slot, opens a session there, logs in, and only then
 * creates or destroys objects. A certificate write first looks for the matching key, because the
 * key supplies the certificate's CKA_ID and influences the slot; afterwards it updates the
 * container data of certain cards, writes a report line and may remove a duplicate. Settings are
 * read afresh from the global configuration each time they are needed. The only state kept between
 * calls is the password prompt, which the PKCS#12 import uses when its caller gives no password.
 */
#include "client/CardWrites.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateIds.h"
#include "client/CertificateLookup.h"
#include "client/ClientSettingRows.h"
#include "client/LoginHelpers.h"
#include "client/OberthurContainers.h"
#include "client/PublicKeys.h"
#include "client/ShowDialogParams.h"
#include "client/SlotHelpers.h"
#include "client/TokenHelpers.h"
#include "client/TokenSlots.h"
#include "der/asn1/CDerKeyPair.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/Pattern.h"
#include "foundation/helper/Programs.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CBuffer.h"
#include "foundation/util/SecureWipe.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Passed to the login step as the reason for the PIN request; the delete functions use this value
// too.
constexpr uint64_t kActionWrite = 0;
constexpr uint64_t kActionImport = 5;
// A longer CKA_ID is treated as if the key had none.
constexpr CK_ULONG kLongestKeyId = 64;
constexpr size_t kSerialSize = 65;
constexpr size_t kFamilySize = 64;
constexpr size_t kNameTextSize = 1024;
// Length of the CKA_ID given to imported key pairs; CreateKeyPair reads exactly this many bytes
// from its id argument.
constexpr CK_ULONG kFullKeyId = 20;
constexpr CK_ULONG kShortKeyId = 8;
constexpr char kUnknown[] = "<Unknown>";

// Atomic, so the prompt can be set on one thread while an import reads it on another.
std::atomic<HelperPasswordPromptFunction> g_passwordPrompt{nullptr};

// HelperRefresh (0) when the operation ends, whatever its outcome.
struct RefreshAtEnd
{
    // Declared as the first local of an operation, it is destroyed last, so the refresh runs after
    // the other locals have gone, on early returns too.
    ~RefreshAtEnd() { HelperRefresh(0); }
};

// Base64 text (first byte "M") is decoded in place; the length of the
// bytes the buffer then holds.
uint64_t DecodeInPlace(uint8_t* data, uint64_t length)
{
    // DER data of this kind starts with the SEQUENCE tag 0x30. Its upper six bits are 001100, or
    // 12, and Base64 writes 12 as "M". Raw DER starts with the byte 0x30 itself, so the first byte
    // is enough to tell the two forms apart.
    if (!data || length == 0 || data[0] != 'M')
        return length;
    CBuffer decoded;
    // Base64 turns 4 characters into at most 3 bytes, so a buffer of the text's length is large
    // enough and the result fits back over the text: 1200 characters give at most 900 bytes.
    if (decoded.Reserve(length) != CKR_OK)
        return 0;
    const int64_t count = Base64Decode(decoded.data, length, reinterpret_cast<const char*>(data), length);
    // Text that does not decode gives length 0, which the callers reject as bad input.
    if (count <= 0)
        return 0;
    std::memcpy(data, decoded.data, static_cast<size_t>(count));
    return static_cast<uint64_t>(count);
}

CConfig* OpenGlobal(CConfig& config)
{
    // The pointer refers to the caller's own object, so that object must live as long as the
    // reader built on it. Null stands for a configuration that could not be opened.
    return config.OpenGlobal(0) == CKR_OK ? &config : nullptr;
}

bool HasToken(CK_SLOT_ID slot)
{
    CK_SLOT_INFO info{};
    // A slot that cannot be queried counts as empty.
    return WrapperPkcs11().C_GetSlotInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0;
}

// The card family of a slot: the CKA_APPLICATION of its "Card Serial
// Number" object, empty when there is none.
std::string CardFamily(CK_SLOT_ID slot)
{
    char family[kFamilySize] = "";
    if (HelperGetCardSerialNumber(slot, nullptr, 0, nullptr, 0, family, sizeof family) != CKR_OK)
        family[0] = 0;
    return family;
}

// PKCS#11 pads its token text fields with blanks and does not terminate them, so the comparison is
// bounded by the field size and never treats the field as a C string. What follows the prefix is
// ignored.
bool StartsWithNoCase(const CK_UTF8CHAR* field, size_t fieldSize, const char* prefix)
{
    const size_t length = std::strlen(prefix);
    if (length > fieldSize)
        return false;
    // tolower needs values in the range of unsigned char. The field's characters already are,
    // while those of the prefix must be cast.
    for (size_t i = 0; i < length; ++i)
        if (std::tolower(field[i]) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool IsOberthurIasEcc(CK_SLOT_ID slot)
{
    CK_TOKEN_INFO info{};
    // An unreadable token counts as a different card, so the container steps are skipped for it.
    if (WrapperPkcs11().C_GetTokenInfo(slot, &info) != CKR_OK)
        return false;
    return StartsWithNoCase(info.manufacturerID, sizeof info.manufacturerID, "Oberthur") &&
           StartsWithNoCase(info.model, sizeof info.model, "IAS ECC");
}

CK_RV Login(UiWindow parent, CHelperSession& session, const char* pin, CK_SLOT_ID slot, uint64_t action,
            const uint8_t* certificate, uint64_t length)
{
    ShowDialogParams params{};
    params.slotId = slot;
    params.action = action;
    params.certificate = certificate;
    // Keeps pointer and length consistent: without a certificate the length is 0, whatever was
    // passed.
    params.certificateLength = certificate ? length : 0;
    const CK_RV rv = HelperPkcs11LoginSlotGroup(parent, session.Handle(), CKU_USER, pin, &params);
    // Wiped before the result is looked at, so a PIN left in the parameters is gone after a failed
    // login as well.
    SecureWipe(params.pin, sizeof params.pin);
    if (rv != CKR_OK)
        TraceWrite("HelperPkcs11 - Failed to login session");
    return rv;
}

// The label of a written certificate: the given one, else the subject's
// display name cut before its first ",".
std::string CertificateLabel(const uint8_t* der, uint64_t length, const char* label)
{
    // Only null asks for a derived label; an empty label is kept as given.
    if (label)
        return label;
    char name[kCertificateDisplayNameSize] = "";
    if (!CertificateGetSubjectDisplayNameUtf8(der, length, name))
        return "";
    std::string text = name;
    // A name "Doe, John" becomes "Doe". Without a comma find returns npos, and substr then keeps
    // the whole name.
    return text.substr(0, text.find(','));
}

// The traces of the slot choice of a certificate write or delete.
struct SlotChoiceTexts
{
    // Each text takes two slots, first the one given up and then the one used.
    const char* kept;
    const char* first;
    const char* key;
};
constexpr SlotChoiceTexts kWriteChoice = {
    "HelperPkcs11 - Will not write certificate to key slot (changed from %u to %u)",
    "HelperPkcs11 - Will use first slot for write certificate (changed from %u to %u)",
    "HelperPkcs11 - Will use key slot for write certificate (changed from %u to %u)",
};
constexpr SlotChoiceTexts kDeleteChoice = {
    "HelperPkcs11 - Will not delete certificate on key slot (changed from %u to %u)",
    "HelperPkcs11 - Will use first slot for delete certificate (changed from %u to %u)",
    "HelperPkcs11 - Will use key slot for delete certificate (changed from %u to %u)",
};

// The slot a certificate is written to or deleted from: with a PIN the
// target t (the requested slot, or k for 0) stays; without one the card's
// first slot when the card rules say so, else k, the slot of the key or
// of the object.
CK_SLOT_ID ChooseSlot(const char* pin, CK_SLOT_ID t, CK_SLOT_ID k, const SlotChoiceTexts& texts)
{
    // A PIN given by the caller is tied to the requested slot, so the slot is not changed; a
    // differing key slot is only traced. With t = 1 and k = 2 the answer is 1.
    if (pin)
    {
        if (k != t)
            TraceWrite(texts.kept, k, t);
        return t;
    }
    // The first slot is taken from the group of k, not of t, so the operation stays on the card
    // that holds the key or object. If the base of k = 2 is slot 1 and the mapping applies, the
    // answer is 1.
    if (HelperPkcs11MapWriteToFirstSlot(k))
    {
        const CK_SLOT_ID first = HelperSlotGroupBase(k);
        TraceWrite(texts.first, t, first);
        return first;
    }
    // With t = 1, k = 2 and no mapping, the operation moves to slot 2.
    if (k != t)
    {
        TraceWrite(texts.key, t, k);
        return k;
    }
    return t;
}

// Keeps only characters that cannot end a field or a line of the report.
std::string ReportField(const char* text)
{
    // Null gives an empty field, so the line keeps its number of columns.
    std::string field = text ? text : "";
    // One character replaces one, so the length stays the same: "a;b" becomes "a b".
    for (char& c : field)
        if (c == ';' || c == '\r' || c == '\n')
            c = ' ';
    return field;
}

// Appends the line to the report file: opened for appending without
// following a link, created owner-only, and only when it is a regular file.
void AppendReport(const char* path, const char* line)
{
    // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
    // hanging on a pipe that nobody reads. O_APPEND puts each write at the current end, also when
    // several processes report to the same file.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        TraceWrite("HelperPkcs11 - Failed to open report file");
        return;
    }
    struct stat info
    {
    };
    const size_t length = std::strlen(line);
    // The type is checked on the open descriptor, not on the path, so the file that was checked is
    // the one written to. A short write is traced as a failure too.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        write(fd, line, length) != static_cast<ssize_t>(length))
        TraceWrite("HelperPkcs11 - Failed to write report file");
    close(fd);
}

// Reads CKA_ID (at most kLongestKeyId bytes) and CKA_TOKEN of a key.
void ReadKeyIdentity(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, Bytes* id, CK_BBOOL* token)
{
    // The session is only borrowed: the callers go on to use or close it themselves.
    CHelperSession reader(session, CHelperSession::Borrow{});
    // An unreadable or overlong id becomes empty, and the certificate is then written with an
    // empty CKA_ID.
    if (reader.ReadAttribute(key, CKA_ID, id) != CKR_OK || id->size() > kLongestKeyId)
        id->clear();
    // When the attribute cannot be read the key is taken for a token object, so the certificate
    // will be stored permanently.
    CK_ATTRIBUTE attribute = {CKA_TOKEN, token, sizeof *token};
    if (WrapperPkcs11().C_GetAttributeValue(session, key, &attribute, 1) != CKR_OK)
        *token = CK_TRUE;
}

// The eight components of an RSA private key, as magnitudes.
bool HasAllRsaParts(const CDerKeyPair& pair)
{
    uint64_t type = 0;
    if (pair.GetKeyType(&type) != kDerOk || type != CKK_RSA)
        return false;
    // Data with only a modulus and a public exponent fails at i = 2, so a public key is not
    // accepted as a key pair.
    for (size_t i = 0; i < 8; ++i)
        if (pair.component[CDerKeyPair::kMagnitude + i].Empty())
            return false;
    return true;
}

// CK_ATTRIBUTE has no const pointer, hence the cast; the value is only handed to C_CreateObject as
// input. No bytes are copied, so the DerValue's data must outlive the template.
CK_ATTRIBUTE Part(CK_ATTRIBUTE_TYPE type, const DerValue& value)
{
    return {type, const_cast<uint8_t*>(value.data), value.length};
}

CK_RV CreateKeyPair(CHelperSession& session, CDerKeyPair& pair, CK_BBOOL token, const char* label,
                    uint8_t* id)
{
    // The order of the parts is that of an RSAPrivateKey: modulus, the public and private
    // exponents, the two primes, their two exponents, then the coefficient. The indexes in the
    // templates below depend on it.
    const DerValue* parts = pair.component + CDerKeyPair::kMagnitude;
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    char* text = const_cast<char*>(label ? label : "");
    const CK_ULONG textLength = std::strlen(text);
    // The private template points at the key pair's own parse copy, which
    // the coder wipes when it goes; no other copy of the parts is made.
    CK_ATTRIBUTE privateKey[] = {
        {CKA_ID, id, kFullKeyId},
        {CKA_CLASS, &privateClass, sizeof privateClass},
        {CKA_KEY_TYPE, &rsa, sizeof rsa},
        {CKA_TOKEN, &token, sizeof token},
        {CKA_LABEL, text, textLength},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_SIGN_RECOVER, &yes, sizeof yes},
        {CKA_DECRYPT, &yes, sizeof yes},
        {CKA_UNWRAP, &yes, sizeof yes},
        Part(CKA_MODULUS, parts[0]),
        Part(CKA_PUBLIC_EXPONENT, parts[1]),
        Part(CKA_PRIVATE_EXPONENT, parts[2]),
        Part(CKA_PRIME_1, parts[3]),
        Part(CKA_PRIME_2, parts[4]),
        Part(CKA_EXPONENT_1, parts[5]),
        Part(CKA_EXPONENT_2, parts[6]),
        Part(CKA_COEFFICIENT, parts[7]),
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SENSITIVE, &yes, sizeof yes},
        {CKA_EXTRACTABLE, &yes, sizeof yes},
    };
    // Ties the array to the literal count passed to C_CreateObject, so adding or removing an
    // attribute without changing the count does not compile.
    static_assert(sizeof privateKey / sizeof privateKey[0] == 20);
    CK_ATTRIBUTE publicKey[] = {
        {CKA_ID, id, kFullKeyId},
        {CKA_CLASS, &publicClass, sizeof publicClass},
        {CKA_KEY_TYPE, &rsa, sizeof rsa},
        {CKA_TOKEN, &token, sizeof token},
        {CKA_LABEL, text, textLength},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_VERIFY_RECOVER, &yes, sizeof yes},
        {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_WRAP, &yes, sizeof yes},
        Part(CKA_MODULUS, parts[0]),
        Part(CKA_PUBLIC_EXPONENT, parts[1]),
    };
    static_assert(sizeof publicKey / sizeof publicKey[0] == 11);
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_OBJECT_HANDLE object = 0;
    // The private key goes first, so when the token refuses it no public key is left there on its
    // own. Both objects carry the same CKA_ID, by which they can be matched later.
    CK_RV rv = p11.C_CreateObject(session.Handle(), privateKey, 20, &object);
    if (rv != CKR_OK)
    {
        TraceWrite("HelperPkcs11 - Failed to create private key object");
        return rv;
    }
    rv = p11.C_CreateObject(session.Handle(), publicKey, 11, &object);
    if (rv != CKR_OK)
        TraceWrite("HelperPkcs11 - Failed to create public key object");
    return rv;
}

CK_RV ImportPkcs12Object(CHelperSession& session, CK_SLOT_ID slot, uint8_t* pfx, uint64_t size,
                         uint64_t* length, const char* label, const char* password, bool extractable)
{
    char* utf8 = nullptr;
    // The password arrives in the ANSI code page, but the vendor attribute is filled with UTF-8.
    // The new text belongs to this function, which wipes and frees it below.
    AnsiToUtf8(password, &utf8);
    if (!utf8)
        return CKR_HOST_MEMORY;
    const size_t utf8Length = std::strlen(utf8);
    CK_OBJECT_CLASS pkcs12Class = CKO_VENDOR_PKCS12;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL exportable = extractable ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE object[] = {
        {CKA_CLASS, &pkcs12Class, sizeof pkcs12Class},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_LABEL, const_cast<char*>(label ? label : ""), label ? std::strlen(label) : 0},
        {CKA_VENDOR_PKCS12_PASSWORD, utf8, utf8Length},
        {CKA_VALUE, pfx, size},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_EXTRACTABLE, &exportable, sizeof exportable},
    };
    CK_OBJECT_HANDLE certificate = 0;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    // The PKCS#11 library unpacks the PFX itself; this code never sees the private key. The handle
    // it returns is read below as that of the certificate.
    const CK_RV rv = p11.C_CreateObject(session.Handle(), object, 7, &certificate);
    // Done before the result is examined, so a failed import leaves no password copy behind
    // either.
    SecureWipe(utf8, utf8Length);
    std::free(utf8);
    if (rv != CKR_OK)
    {
        TraceWrite("HelperPkcs11 - Failed to create pkcs12 object");
        return rv;
    }
    // The certificate the import made goes back to the caller in the PFX
    // buffer, only when it fits there.
    Bytes value;
    // On entry *length is the caller's original length, before any Base64 decoding, and so the
    // real room of the buffer. For 4000 characters of Base64 the room is 4000 although the PFX
    // itself takes at most 3000 bytes.
    const uint64_t room = *length;
    *length = 0;
    if (session.ReadAttribute(certificate, CKA_VALUE, &value) == CKR_OK && !value.empty())
    {
        // When the certificate does not fit, *length stays 0 and the buffer is not touched, but
        // the import still counts as successful.
        if (value.size() <= room)
        {
            std::memcpy(pfx, value.data(), value.size());
            *length = value.size();
        }
        // Works on the value read from the token, so the container data is set even when the
        // certificate did not fit the caller's buffer.
        uint8_t usage = 0;
        CertificateGetKeyUsage(value.data(), value.size(), &usage);
        Bytes id;
        if (session.ReadAttribute(certificate, CKA_ID, &id) == CKR_OK)
            HelperPkcs11OberthurSetContainer(slot, session.Handle(), usage, id.data(), id.size());
    }
    // The objects are on the token by now, so trouble in reading the certificate back does not
    // turn the import into a failure.
    return CKR_OK;
}

} // namespace

void HelperSetPasswordPrompt(HelperPasswordPromptFunction prompt)
{
    // Null removes the prompt; an import without a password then ends with CKR_CANCEL.
    g_passwordPrompt.store(prompt);
}

bool HelperPkcs11MapWriteToFirstSlot(CK_SLOT_ID slot)
{
    // A slot that is already the base of its group needs no mapping, and neither does an empty
    // one. Slots from 100 up are never mapped.
    if (slot >= 100 || HelperSlotGroupBase(slot) == slot || !HasToken(slot))
        return false;
    CConfig config;
    const std::string list = CSettingsReader(OpenGlobal(config)).Text(client_settings::kNoWriteMapping);
    // The list names the card families exempt from the mapping. With an empty list the mapping
    // applies to every card that passed the checks above.
    return list.empty() || !StrMatchListPrefix(CardFamily(slot).c_str(), list.c_str());
}

bool HelperPkcs11MayCreateWithSecondaryPin(CK_SLOT_ID* slot)
{
    // Slot 0 stands for no particular slot, so it has no group in which to look for a second PIN.
    if (!slot || *slot == 0 || *slot >= 100)
        return false;
    // The slot after the group's base is used, whichever slot of the group was passed: if the base
    // is 1, both 1 and 2 lead to slot 2.
    const CK_SLOT_ID second = HelperSlotGroupBase(*slot) + 1;
    if (!HasToken(second))
        return false;
    CConfig config;
    const std::string list =
        CSettingsReader(OpenGlobal(config)).Text(client_settings::kMayCreateWithSecondaryPin);
    // Here the list names the families that are allowed, the reverse of the write mapping list; an
    // empty one allows all. The caller's slot is changed only after this last check.
    if (!list.empty() && !StrMatchListPrefix(CardFamily(second).c_str(), list.c_str()))
        return false;
    *slot = second;
    return true;
}

void HelperPkcs11ReportLine(const char* serial, const char* email, const char* issuer, const char* subject,
                            char* line, size_t size)
{
    if (!line || size == 0)
        return;
    // The fields "12", "x", "CA" and "Bob" give "12;x;CA;Bob;" and a line feed. ReportField has
    // already removed those separators from the values, so a line always splits into the same
    // columns.
    const std::string text = ReportField(serial) + ";" + ReportField(email) + ";" + ReportField(issuer) +
                             ";" + ReportField(subject) + ";\n";
    // Leaves one byte for the terminator: with size 10 at most 9 characters are copied. A line
    // that is cut also loses its line feed.
    const size_t length = text.size() < size ? text.size() : size - 1;
    std::memcpy(line, text.data(), length);
    line[length] = 0;
}

void HelperPkcs11ReportWrite(CK_SLOT_ID slot, const uint8_t* certificate, uint64_t length)
{
    char serial[kSerialSize] = "";
    if (!HelperGetSerialNumber(slot, serial, sizeof serial))
        std::strcpy(serial, kUnknown);
    // May be null for data that does not parse. The report is still written then, with an unknown
    // address and empty names.
    std::unique_ptr<CCertificate, void (*)(CCertificate*)> record(CertificateCreate(certificate, length),
                                                                  CertificateFree);
    char email[kCertificateDisplayNameSize] = "";
    if (!record || !CertificateGetEmail(record.get(), email, sizeof email, true) || !email[0])
        std::strcpy(email, kUnknown);
    TraceWrite("HelperPkcs11 - Written certificate for '%s' to '%s'", email, serial);
    CConfig config;
    char option[client_settings::kReportWrite.room] = "";
    CSettingsReader(OpenGlobal(config)).Text(client_settings::kReportWrite, option, sizeof option);
    // As large as the option text it is taken from, so a path in that text is not cut.
    char path[sizeof option] = "";
    // Without a "-file" option the write is only traced and no report file is touched.
    if (!HelperGetOption(option, "-file", path, sizeof path) || !path[0])
        return;
    char issuer[kNameTextSize] = "";
    char subject[kNameTextSize] = "";
    if (record)
    {
        CertificateGetNameText(record.get(), true, true, issuer, sizeof issuer);
        CertificateGetNameText(record.get(), false, true, subject, sizeof subject);
    }
    char line[4 * kNameTextSize];
    HelperPkcs11ReportLine(serial, email, issuer, subject, line, sizeof line);
    AppendReport(path, line);
}

void HelperPkcs11OberthurSetContainer(CK_SLOT_ID slot, CK_SESSION_HANDLE session, uint8_t keyUsage,
                                      const uint8_t* id, CK_ULONG idLength)
{
    // Does nothing for other cards or for an empty id, so callers need not test for either first.
    if (id && idLength > 0 && IsOberthurIasEcc(slot))
        OberthurSetKeyContainerInfo(session, keyUsage, id, idLength);
}

void HelperPkcs11OberthurRemoveContainer(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    if (!IsOberthurIasEcc(slot))
        return;
    // The id is read from the object itself, so this must run before the object is destroyed.
    CHelperSession reader(session, CHelperSession::Borrow{});
    Bytes id;
    reader.ReadAttribute(object, CKA_ID, &id);
    OberthurRemoveKeyContainerInfo(session, id.data(), id.size());
}

// Looks for another certificate with the same issuer and subject whose serial number has the same
// length but a different value, and which HelperPkcs11SameCertificateValue accepts as matching.
// Returns 0 when there is none or when anything needed for the comparison cannot be read.
CK_OBJECT_HANDLE HelperPkcs11FindDuplicateCertificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    CK_SESSION_INFO info{};
    if (WrapperPkcs11().C_GetSessionInfo(session, &info) != CKR_OK)
        return 0;
    CHelperSession written(session, CHelperSession::Borrow{});
    Bytes objectClass, issuer, subject, serial, value;
    // All five attributes are needed, the first four for the search and the value to build the
    // record, so one that is missing ends the search with no duplicate.
    if (written.ReadAttribute(object, CKA_CLASS, &objectClass) != CKR_OK ||
        written.ReadAttribute(object, CKA_ISSUER, &issuer) != CKR_OK ||
        written.ReadAttribute(object, CKA_SUBJECT, &subject) != CKR_OK ||
        written.ReadAttribute(object, CKA_SERIAL_NUMBER, &serial) != CKR_OK ||
        written.ReadAttribute(object, CKA_VALUE, &value) != CKR_OK)
        return 0;
    std::unique_ptr<CCertificate, void (*)(CCertificate*)> record(
        CertificateCreate(value.data(), value.size()), CertificateFree);
    if (!record)
        return 0;
    CK_SLOT_ID* slots = nullptr;
    const CK_ULONG count = HelperPkcs11GetSlotList(true, &slots);
    std::unique_ptr<CK_SLOT_ID[]> owned(slots);
    CWrapperPkcs11& p11 = WrapperPkcs11();
    for (CK_ULONG i = 0; i < count; ++i)
    {
        // The slot to compare with comes from the session, because the caller passes only handles.
        if (HelperSlotGroupBase(slots[i]) != info.slotID)
            continue;
        CHelperSession search(slots[i]);
        if (!search.IsOpen())
            continue;
        CK_BBOOL yes = CK_TRUE;
        // The serial number is left out of the template because the duplicate must differ in it;
        // it is compared for each hit below.
        CK_ATTRIBUTE match[] = {
            {CKA_CLASS, objectClass.data(), objectClass.size()},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_ISSUER, issuer.data(), issuer.size()},
            {CKA_SUBJECT, subject.data(), subject.size()},
        };
        if (p11.C_FindObjectsInit(search.Handle(), match, 4) != CKR_OK)
            continue;
        CK_OBJECT_HANDLE found = 0;
        CK_OBJECT_HANDLE duplicate = 0;
        CK_ULONG got = 0;
        // Handles are fetched one at a time, so the search can stop at the first duplicate; got =
        // 0 marks the end of the results.
        while (!duplicate && p11.C_FindObjects(search.Handle(), &found, 1, &got) == CKR_OK && got == 1)
        {
            Bytes other;
            // The written certificate turns up in this search as well, but its serial number is
            // equal, so it is never taken for its own duplicate.
            if (search.ReadAttribute(found, CKA_SERIAL_NUMBER, &other) == CKR_OK &&
                other.size() == serial.size() && other != serial &&
                HelperPkcs11SameCertificateValue(search.Handle(), found, record.get()))
                duplicate = found;
        }
        // PKCS#11 allows one active search per session, and this ends it on every way out of the
        // loop.
        p11.C_FindObjectsFinal(search.Handle());
        if (duplicate)
            return duplicate;
    }
    return 0;
}

bool HelperPkcs11UpdateKeyId(CK_SESSION_HANDLE session, CK_KEY_TYPE keyType, CK_OBJECT_HANDLE key,
                             CK_OBJECT_HANDLE partner, const uint8_t* id, CK_ULONG idLength)
{
    // For other key types there is no attribute here from which an id could be derived.
    if (keyType != CKK_RSA && keyType != CKK_EC)
        return false;
    CHelperSession reader(session, CHelperSession::Borrow{});
    Bytes current;
    // An existing id is never overwritten, and a key whose id cannot be read is left alone as
    // well.
    if (reader.ReadAttribute(key, CKA_ID, &current) != CKR_OK || !current.empty())
        return false;
    // Declared outside the block below because id may point to it until the attributes are set.
    uint8_t digest[kFullKeyId];
    if (!id || idLength == 0)
    {
        Bytes value;
        // The id is derived from public data, the modulus or the EC point, so the same key gives
        // the same id each time.
        if (reader.ReadAttribute(key, keyType == CKK_RSA ? CKA_MODULUS : CKA_EC_POINT, &value) != CKR_OK ||
            value.empty())
            return false;
        // Ids of this kind are the first 8 bytes of the digest; cards that
        // hold them rely on that length.
        uint64_t size = kShortKeyId;
        if (!CertificateKeyIdFromData(value.data(), value.size(), digest, &size))
            return false;
        id = digest;
        idLength = static_cast<CK_ULONG>(size);
    }
    CK_ATTRIBUTE attribute = {CKA_ID, const_cast<uint8_t*>(id), idLength};
    CWrapperPkcs11& p11 = WrapperPkcs11();
    // The partner is set first. If either call fails, the key's own CKA_ID is still empty, so a
    // later call passes the check above and tries again; with the order reversed, a failed partner
    // would stay without an id.
    if (p11.C_SetAttributeValue(session, partner, &attribute, 1) != CKR_OK ||
        p11.C_SetAttributeValue(session, key, &attribute, 1) != CKR_OK)
    {
        TraceWrite("HelperPkcs11 - Failed to update CKA_ID value");
        return false;
    }
    return true;
}

CK_RV HelperPkcs11WriteCertificate(UiWindow parent, const char* pin, CK_SLOT_ID slot, uint8_t* certificate,
                                   uint64_t length, const char* label)
{
    RefreshAtEnd refresh;
    TraceWrite("HelperPkcs11 - Write certificate (%d bytes) to slot %d", length, slot);
    // Base64 input is overwritten with its DER bytes in the caller's own buffer. From here on size
    // is the valid length, not length.
    const uint64_t size = DecodeInPlace(certificate, length);
    if (!certificate || size == 0)
        return CKR_ARGUMENTS_BAD;
    uint8_t usage = 0;
    CertificateGetKeyUsage(certificate, size, &usage);
    std::string text = CertificateLabel(certificate, size, label);

    Bytes id;
    CK_BBOOL token = CK_TRUE;
    CK_SLOT_ID keySlot = slot;
    CK_SESSION_HANDLE search = 0;
    CK_OBJECT_HANDLE key = 0;
    // On success the search hands over an open session, which is closed as soon as the id has been
    // read. Without a matching key the slot falls back to the requested one, and the certificate
    // gets an empty CKA_ID.
    if (HelperPkcs11FindKeyOfCertificate(certificate, size, false, &keySlot, &search, &key))
    {
        ReadKeyIdentity(search, key, &id, &token);
        WrapperPkcs11().C_CloseSession(search);
    }
    else
        keySlot = slot;
    // Slot 0 leaves the choice to the key: with slot 0 and the key in slot 2, both arguments are
    // 2.
    const CK_SLOT_ID target = ChooseSlot(pin, slot ? slot : keySlot, keySlot, kWriteChoice);
    if (TraceIsOn())
        TraceWriteDataFile("cert.bin", certificate, size);

    CHelperSession session(target);
    if (!session.IsOpen())
    {
        TraceWrite("HelperPkcs11 - Failed to open session");
        return session.OpenResult();
    }
    CK_RV rv = Login(parent, session, pin, target, kActionWrite, certificate, size);
    if (rv != CKR_OK)
        return rv;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    // Taking CKA_ID from the key lets applications pair the two objects, and taking CKA_TOKEN from
    // it gives the certificate the same lifetime: a session key gets a session certificate.
    CK_ATTRIBUTE object[] = {
        {CKA_ID, id.data(), id.size()},
        {CKA_TOKEN, &token, sizeof token},
        {CKA_CLASS, &certificateClass, sizeof certificateClass},
        {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
        {CKA_LABEL, text.data(), text.size()},
        {CKA_VALUE, certificate, size},
    };
    CK_OBJECT_HANDLE written = 0;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    rv = p11.C_CreateObject(session.Handle(), object, 6, &written);
    if (rv != CKR_OK)
    {
        TraceWrite("HelperPkcs11 - Failed to create object");
        return rv;
    }
    // From here on the certificate is on the token, and the result of the steps below does not
    // change the return value.
    HelperPkcs11OberthurSetContainer(target, session.Handle(), usage, id.data(), id.size());
    HelperPkcs11ReportWrite(target, certificate, size);
    CConfig config;
    // The duplicate is searched for only after the new certificate was written, so a failed write
    // never costs the user the old one.
    if (CSettingsReader(OpenGlobal(config)).Number(client_settings::kReplaceCertificate) != 0)
    {
        const CK_OBJECT_HANDLE duplicate = HelperPkcs11FindDuplicateCertificate(session.Handle(), written);
        if (duplicate)
        {
            TraceWrite("HelperPkcs11 - Found duplicate, will try to remove");
            // The result is not checked: an old certificate that cannot be removed does not make
            // the write a failure.
            p11.C_DestroyObject(session.Handle(), duplicate);
        }
    }
    return rv;
}

CK_RV HelperPkcs11ImportPkcs12(UiWindow parent, const char* pin, CK_SLOT_ID slot, uint8_t* pfx,
                               uint64_t* length, const char* label, const char* password, bool extractable)
{
    RefreshAtEnd refresh;
    if (!pfx || !length || *length == 0)
        return CKR_ARGUMENTS_BAD;
    const uint64_t size = DecodeInPlace(pfx, *length);
    if (size == 0)
        return CKR_ARGUMENTS_BAD;
    // The import uses the slot exactly as given; the slot rules for certificate writes do not
    // apply here.
    CHelperSession session(slot);
    if (!session.IsOpen())
    {
        TraceWrite("HelperPkcs11 - Failed to open session");
        return session.OpenResult();
    }
    CK_RV rv = Login(parent, session, pin, slot, kActionImport, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    char typed[kHelperPasswordSize] = "";
    // Only null leads to the prompt, since an empty text can be a valid PFX password. The question
    // comes after the login, so a cancelled PIN never leads to it.
    if (!password)
    {
        // Loaded once into a local, so a change on another thread cannot slip in between the test
        // and the call.
        const HelperPasswordPromptFunction prompt = g_passwordPrompt.load();
        // Only answer 1 continues. A missing prompt is given 2 and so ends the import as a
        // cancellation.
        const int result = prompt ? prompt(parent, typed) : 2;
        if (result != 1)
        {
            SecureWipe(typed, sizeof typed);
            return CKR_CANCEL;
        }
        // Ensures that the text ends inside the buffer even if the prompt filled it completely.
        typed[sizeof typed - 1] = 0;
        password = typed;
    }
    rv = ImportPkcs12Object(session, slot, pfx, size, length, label, password, extractable);
    SecureWipe(typed, sizeof typed);
    return rv;
}

CK_RV HelperPkcs11ImportKeyPair(UiWindow parent, const char* pin, CK_SLOT_ID slot, bool token, uint8_t* data,
                                uint64_t length, const char* label)
{
    const uint64_t size = DecodeInPlace(data, length);
    // Must stay alive until the objects are created, because the templates in CreateKeyPair point
    // into its components.
    CDerKeyPair pair;
    if (!data || size == 0 || pair.Decode(data, size) != kDerOk)
    {
        TraceWrite("HelperPkcs11 - Bad key data");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Both checks on the data come before the session is opened, so bad input never leads to a PIN
    // request.
    if (!HasAllRsaParts(pair))
    {
        TraceWrite("HelperPkcs11 - Not private key data");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const DerValue& modulus = pair.component[CDerKeyPair::kMagnitude];
    uint8_t id[kFullKeyId];
    uint64_t idSize = sizeof id;
    // CreateKeyPair puts kFullKeyId bytes into both templates, so a shorter id would leave part of
    // the buffer undefined.
    if (!CertificateKeyIdFromData(modulus.data, modulus.length, id, &idSize) || idSize != kFullKeyId)
        return CKR_FUNCTION_FAILED;
    CHelperSession session(slot);
    if (!session.IsOpen())
    {
        TraceWrite("HelperPkcs11 - Failed to open session");
        return session.OpenResult();
    }
    const CK_RV rv = Login(parent, session, pin, slot, kActionImport, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    return CreateKeyPair(session, pair, token ? CK_TRUE : CK_FALSE, label, id);
}

CK_RV HelperPkcs11DeleteCertificate(UiWindow parent, const char* pin, CK_SLOT_ID slot,
                                    const uint8_t* certificate, uint64_t length)
{
    CK_SLOT_ID found = slot;
    CK_SESSION_HANDLE handle = 0;
    CK_OBJECT_HANDLE object = 0;
    // On success the search returns its slot and an open session along with the object. That
    // session is needed for more than the search, so it stays open until the function ends.
    if (!certificate || !HelperPkcs11FindCertificateAnySlot(certificate, length, &found, &handle, &object))
    {
        TraceWrite("HelperPkcs11 - Failed to find certificate");
        return CKR_FUNCTION_FAILED;
    }
    CHelperSession first(handle, CHelperSession::Borrow{});
    // Closes the found session on every way out, which the borrowing CHelperSession leaves to its
    // creator. Being declared before second, it runs after second has been destroyed.
    struct Closer
    {
        CK_SESSION_HANDLE session;
        ~Closer() { WrapperPkcs11().C_CloseSession(session); }
    } closeFirst{handle};
    const CK_SLOT_ID target = ChooseSlot(pin, slot ? slot : found, found, kDeleteChoice);
    std::unique_ptr<CHelperSession> second;
    // A second session is opened only when the slot rules move the deletion away from the slot
    // where the certificate was found.
    if (target != found)
    {
        second = std::make_unique<CHelperSession>(target);
        if (!second->IsOpen())
        {
            TraceWrite("HelperPkcs11 - Failed to open second session");
            return second->OpenResult();
        }
    }
    CHelperSession& deleting = second ? *second : first;
    CK_RV rv = Login(parent, deleting, pin, target, kActionWrite, certificate, length);
    if (rv != CKR_OK)
        return rv;
    // Reads the id through the session that found the object, and comes before the deletion
    // because afterwards there would be no CKA_ID left to read.
    HelperPkcs11OberthurRemoveContainer(target, first.Handle(), object);
    rv = WrapperPkcs11().C_DestroyObject(deleting.Handle(), object);
    if (rv != CKR_OK)
    {
        TraceWrite("HelperPkcs11 - Failed to destroy object");
        return rv;
    }
    // Runs only after a successful deletion, unlike RefreshAtEnd in the write and the PKCS#12
    // import.
    HelperRefresh(0);
    return CKR_OK;
}

CK_RV HelperPkcs11DeleteKeyObjects(UiWindow parent, const char* pin, CK_SLOT_ID slot,
                                   CK_OBJECT_HANDLE certificate)
{
    // Handle 0 is the invalid handle in PKCS#11, so no PIN is asked for when there is no
    // certificate.
    if (!certificate)
        return CKR_FUNCTION_FAILED;
    CHelperSession session(slot);
    if (!session.IsOpen())
    {
        TraceWrite("HelperPkcs11 - Failed to open session");
        return session.OpenResult();
    }
    CK_RV rv = Login(parent, session, pin, slot, kActionWrite, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_OBJECT_HANDLE key = 0;
    // The key is found through the certificate, so it has to go first. If deleting it fails, the
    // certificate stays and the key can still be found on the next try. When no key is found, only
    // the certificate is deleted.
    if (HelperPkcs11FindKeyForCertificate(session.Handle(), certificate, true, &key))
    {
        rv = p11.C_DestroyObject(session.Handle(), key);
        if (rv != CKR_OK)
        {
            TraceWrite("HelperPkcs11 - Failed to destroy object");
            return rv;
        }
    }
    // A certificate that stays on the token is reported, not taken for
    // deleted.
    rv = p11.C_DestroyObject(session.Handle(), certificate);
    if (rv != CKR_OK)
        TraceWrite("HelperPkcs11 - Failed to destroy object");
    return rv;
}
