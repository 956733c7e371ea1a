// The enrolment part's operations that put things on a token or take them
// off: soft tokens made, registered and deleted, a new PIN checked against
// the page's rules, issued certificates written (one, a PKCS#7 bundle or a
// PKCS#12 file with its key), keys written and deleted, certificates
// deleted, and request and response files exchanged in configured
// locations.
//
// Secrets (the token PIN, the PKCS#12 password, key bytes) are wiped once
// used and never traced.  Location files are written owner-only through a
// temporary file renamed over the target, so a link lying at the target is
// replaced, never written through; reads are bounded.
#include "plugin/CPlgRegUtil.h"

#include "client/CHelperSession.h"
#include "client/CardWrites.h"
#include "client/CertificateLists.h"
#include "client/SoftTokens.h"
#include "der/cms/DerPkcs12.h"
#include "der/cms/DerPkcs7Support.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CDerCert.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/PinQuality.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"
#include "platform/Environment.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using ObjectBytes = std::vector<uint8_t>;

// A location file read is refused beyond this size.
constexpr size_t kLocationMaxBytes = 16u << 20;
// A location path must stay below this length.
constexpr size_t kLocationMaxPath = 260;
// Each part of "section;key".
constexpr size_t kLocationMaxPart = 63;

// The wipe must come before clear, which sets the size to 0 but leaves the old contents in the
// vector's memory.
void WipeObjectBytes(ObjectBytes& bytes)
{
    SecureWipe(bytes.data(), bytes.size());
    bytes.clear();
}

// Base64 (a PEM armour line skipped) into bytes; false when none come out.
bool ObjectsFromBase64(const std::string& text, ObjectBytes& bytes)
{
    // Decoded Base64 is shorter than its text (8 characters give at most 6 bytes), so the text
    // size is room enough, and the extra byte keeps the buffer non-empty for empty text. The
    // resize then cuts it to the real count, with a negative count taken as 0.
    bytes.assign(text.size() + 1, 0);
    const int64_t count = Base64Decode(bytes.data(), bytes.size(), text.c_str(), text.size());
    bytes.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return !bytes.empty();
}

// Percent escapes decoded; false when no bytes come out.
bool ObjectsFromPercent(const std::string& text, ObjectBytes& bytes)
{
    char* decoded = nullptr;
    const int64_t count = PercentDecodeEscapes(&decoded, text.c_str());
    if (count > 0)
        bytes.assign(decoded, decoded + count);
    else
        bytes.clear();
    // The buffer is tested apart from the count, so it is released even when nothing was decoded.
    // It may hold key bytes, so it is wiped before being freed.
    if (decoded)
    {
        SecureWipe(decoded, count > 0 ? static_cast<size_t>(count) : 0);
        std::free(decoded);
    }
    return !bytes.empty();
}

// "0x" hex, else Base64.
bool ObjectsFromHexOrBase64(const std::string& text, ObjectBytes& bytes)
{
    uint8_t* decoded = nullptr;
    size_t count = 0;
    bytes.clear();
    // Success here means that the text could be decoded, and the result may still be empty. The
    // two helpers above return false in that case, so a caller that needs content has to look at
    // the vector.
    if (!DecodeHexOrBase64(text.c_str(), &decoded, &count))
        return false;
    bytes.assign(decoded, decoded + count);
    SecureWipe(decoded, count);
    std::free(decoded);
    return true;
}

// DER values such as certificates and keys start with the SEQUENCE byte 0x30. Its upper six bits
// are 001100, which is 12, the Base64 letter M. A dash is the start of a PEM armour line.
bool StartsWithBase64Mark(const std::string& text)
{
    return !text.empty() && (text[0] == 'M' || text[0] == '-');
}

// True for a regular file at the path itself (a link is not followed).
bool IsRegularFile(const std::string& path)
{
    struct stat info
    {
    };
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Makes the bytes the whole content of the file: a new owner-only file in
// the same folder, flushed, then renamed over the target.
bool WriteOwnerOnly(const std::string& path, const ObjectBytes& bytes)
{
    // The temporary file lies beside the target because rename replaces a file in one step only
    // within the same file system. mkstemp writes the chosen name over the X characters, so this
    // string later names the file to rename or remove.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return false;
    // The mode is set before the first byte is written, so the contents are at no time readable by
    // others.
    bool ok = fchmod(fd, 0600) == 0;
    size_t done = 0;
    // write may take fewer bytes than offered, so the loop continues from done. With 10000 bytes
    // and a first write of 4096, the next call offers the remaining 5904. A result of 0 or less
    // ends the loop as a failure.
    while (ok && done < bytes.size())
    {
        const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        ok = written > 0;
        if (ok)
            done += static_cast<size_t>(written);
    }
    // The data is flushed before the rename. Otherwise a crash could leave the target's name on a
    // file whose contents had not reached the disk.
    ok = ok && fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released even after an
    // earlier failure. Its own error counts too, because it can report a failed write.
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    // After a failure only the temporary file is removed; the target still has its former
    // contents.
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}

// The whole regular file, at most kLocationMaxBytes; false otherwise.
bool ReadBounded(const std::string& path, ObjectBytes& bytes)
{
    // O_NONBLOCK keeps the open from waiting when the path names a FIFO without a writer. The
    // check below then refuses it, as it is no regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info
    {
    };
    // The opened descriptor is examined rather than the path, so the file that is checked is the
    // very file that is read, even if the path changes meanwhile.
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              static_cast<uint64_t>(info.st_size) <= kLocationMaxBytes;
    bytes.clear();
    uint8_t block[8192];
    while (ok)
    {
        const ssize_t count = read(fd, block, sizeof block);
        if (count <= 0)
        {
            ok = count == 0;
            break;
        }
        bytes.insert(bytes.end(), block, block + count);
        // The size is checked again after each block, because a file can grow after fstat. Reading
        // stops at most one 8192-byte block past the limit, and the caller then gets no bytes.
        ok = bytes.size() <= kLocationMaxBytes;
    }
    close(fd);
    if (!ok)
        bytes.clear();
    return ok;
}

// Text bytes as UTF-8: UTF-16LE when one of the first 4 bytes of a longer
// file is 0; Base64 when a 0 byte then remains inside.
std::string FileBytesToText(ObjectBytes& bytes)
{
    // ASCII text in UTF-16LE has a 0 in every second byte. The bytes 41 00 42 00 43 00 have size 6
    // and a 0 at index 1, so they are read as the three units of "ABC". A file of 4 bytes or fewer
    // is not examined this way.
    if (bytes.size() > 4 && std::memchr(bytes.data(), 0, 4))
    {
        // The division drops an odd last byte, so the loop below does not read past the end of the
        // input.
        std::u16string wide(bytes.size() / 2, u'\0');
        for (size_t i = 0; i < wide.size(); ++i)
            wide[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        // A byte-order mark is no text.
        const size_t start = !wide.empty() && wide[0] == 0xFEFF ? 1 : 0;
        // A 0 unit inside the text means that this is binary data and no UTF-16. The bytes are
        // then left unchanged and reach the Base64 branch below.
        if (std::u16string::traits_type::find(wide.data() + start, wide.size() - start, u'\0') == nullptr)
        {
            char* utf8 = nullptr;
            const int64_t count = WideToMultiByte(CP_UTF8, wide.c_str() + start, &utf8);
            if (utf8)
            {
                bytes.assign(utf8, utf8 + (count > 0 ? count : 0));
                std::free(utf8);
            }
        }
    }
    if (std::memchr(bytes.data(), 0, bytes.size()))
    {
        char* encoded = Base64EncodeToString(bytes.data(), bytes.size());
        std::string text = encoded ? encoded : "";
        std::free(encoded);
        return text;
    }
    return std::string(bytes.begin(), bytes.end());
}

// The certificates of a PKCS#7 SignedData (signed or certificates only, as
// a CA hands out its bundles): ContentInfo { signedData, [0] SignedData {
// version, digestAlgorithms, encapContentInfo, [0] certificates ... } }.
// False when the bytes are no such message or it carries no certificate.
bool BundleCertificates(const uint8_t* der, uint64_t length, std::vector<DerValue>& certificates)
{
    static const uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                             0xF7, 0x0D, 0x01, 0x07, 0x02};
    certificates.clear();
    DerValue whole, contents, child, inner;
    // The outer element has to cover the input exactly, so data with trailing bytes is not taken
    // for a bundle.
    if (pkcs7::ReadElement(der, length, &whole, &contents) != kDerOk || der[0] != 0x30 ||
        whole.length != length)
        return false;
    pkcs7::Walk info{contents.data, contents.length};
    // The length compared includes the tag and length bytes, as does the constant, so the whole
    // encoded identifier has to match and not just its value.
    if (info.Next(&child) != kDerOk || child.length != sizeof kSignedDataOid ||
        std::memcmp(child.data, kSignedDataOid, sizeof kSignedDataOid) != 0)
        return false;
    // 0xA0 is the constructed context tag [0], here the wrapper around SignedData. Its inner part
    // is read as an element of its own in the next step, which has to be a SEQUENCE.
    if (info.Next(&child, &inner) != kDerOk || child.data[0] != 0xA0)
        return false;
    DerValue signedData;
    if (pkcs7::ReadElement(inner.data, inner.length, &child, &signedData) != kDerOk || child.data[0] != 0x30)
        return false;
    pkcs7::Walk fields{signedData.data, signedData.length};
    // These are the three mandatory fields in their fixed order: INTEGER, SET, SEQUENCE. They are
    // only stepped over, to reach the certificates after them.
    for (uint8_t tag : {uint8_t{0x02}, uint8_t{0x31}, uint8_t{0x30}})
        if (fields.Next(&child) != kDerOk || child.data[0] != tag)
            return false;
    DerValue set;
    // The certificates field is optional in the standard. When it is missing, the next element has
    // another tag, or there is none, and the message counts as no bundle.
    if (fields.Next(&child, &set) != kDerOk || child.data[0] != 0xA0)
        return false;
    pkcs7::Walk items{set.data, set.length};
    while (!items.Done())
    {
        if (items.Next(&child) != kDerOk)
            return false;
        // The set may also hold other certificate forms under context tags. Those are passed over,
        // as a plain X.509 certificate is a SEQUENCE.
        if (child.data[0] == 0x30)
            certificates.push_back(child);
    }
    return !certificates.empty();
}

// A negative setting means that the page gave no rule, whereas 0 is passed on as a real value.
// ValidatePassword differs here: it turns a negative setting into 0.
uint32_t RuleOrNotGiven(int32_t value)
{
    return value < 0 ? kSoftTokenRuleNotGiven : static_cast<uint32_t>(value);
}

} // namespace

uint64_t CPlgRegUtil::RegSlot() const
{
    return m_regActiveSlot == kPlgRegNoSlot ? 0 : m_regActiveSlot;
}

// The result points into m_regPassword, so it must be used before the password is changed or
// wiped. An empty PIN is handed on as a null pointer.
const char* CPlgRegUtil::RegPin() const
{
    return m_regPassword.empty() ? nullptr : m_regPassword.c_str();
}

// ---- PIN rules and soft tokens ---------------------------------------------------------

int CPlgRegUtil::ValidatePassword()
{
    // Without a new PIN there is nothing to check and the result is success. Otherwise a rejection
    // of whatever kind is reported as CKR_PIN_INVALID, and the exact cause is not passed on.
    if (m_regPassword.empty())
        return 0;
    auto rule = [](int32_t value) { return static_cast<CK_ULONG>(value < 0 ? 0 : value); };
    const CK_RV rv =
        HelperCheckPinQuality(m_regPassword.data(), m_regPassword.size(), rule(m_passwordMinLength),
                              rule(m_passwordMaxLength), rule(m_passwordType));
    if (rv != CKR_OK)
    {
        TraceWrite("PlgRegUtil - Failed to validate password");
        return static_cast<int>(CKR_PIN_INVALID);
    }
    return 0;
}

int CPlgRegUtil::CreateToken()
{
    if (m_tokenLabel.empty())
    {
        TraceWrite("PlgRegUtil - No token label specified");
        return 6;
    }
    // Data given directly takes precedence over the location file. If that file cannot be read,
    // m_tokenData stays empty and a new token is created below instead of an existing one being
    // registered.
    if (m_tokenData.empty() && !m_location.empty())
        ReadLocationText(m_tokenData);
    CK_SLOT_ID slot = kPlgRegNoSlot;
    CK_RV rv = CKR_OK;
    const uint32_t mode = static_cast<uint32_t>(m_renewMode);
    // Token data present means that an existing soft token file is registered, with its own
    // contents deciding what it is. Without data an empty token is created, and only then do the
    // PIN rules of the page apply.
    if (!m_tokenData.empty())
    {
        ObjectBytes file;
        if (!ObjectsFromBase64(m_tokenData, file))
            rv = 6;
        else
            rv = HelperPkcs11AddSoftToken(mode, m_tokenLabel.c_str(), &slot, file.data(), file.size());
        WipeObjectBytes(file);
    }
    else
        rv = HelperPkcs11CreateSoftToken(mode, m_tokenLabel.c_str(), RuleOrNotGiven(m_passwordMinLength),
                                         RuleOrNotGiven(m_passwordMaxLength), RuleOrNotGiven(m_passwordType),
                                         &slot);
    if (rv != CKR_OK)
    {
        TraceWrite("PlgRegUtil - Failed to create token (0x%lX)", static_cast<unsigned long>(rv));
        return static_cast<int>(rv);
    }
    // The new slot becomes active only after success, so later operations work on this token; a
    // failure leaves the former choice in place.
    m_regActiveSlot = slot;
    return 0;
}

int CPlgRegUtil::DeleteToken()
{
    return static_cast<int>(HelperPkcs11DeleteSoftToken(RegSlot()));
}

// ---- Certificates ----------------------------------------------------------------------

bool CPlgRegUtil::GetCertificateValue(std::vector<uint8_t>& der)
{
    der.clear();
    if (m_regCertificate.empty() && !m_location.empty())
        ReadLocationText(m_regCertificate);
    const std::string& text = m_regCertificate;
    if (text.empty())
        return false;
    // Text of exactly 40 characters is taken as a key id (20 bytes in hex) before its first
    // letters are looked at. The certificate is then looked up rather than decoded, so this test
    // has to stay ahead of the format tests.
    if (text.size() == 40)
    {
        CCertificate* record = nullptr;
        CK_SLOT_ID slot = 0;
        const uint8_t* bytes = nullptr;
        uint64_t length = 0;
        // The encoding is copied into der before the record it came from is freed. If the lookup
        // fails, der stays empty and the function returns false.
        if (CertificateFindByKeyId(text.c_str(), nullptr, 0, &record, &slot) && record &&
            record->GetEncoding(&bytes, &length))
            der.assign(bytes, bytes + length);
        CertificateFree(record);
    }
    else if (StartsWithBase64Mark(text))
        ObjectsFromBase64(text, der);
    else if (text.compare(0, 2, "0x") == 0)
        ObjectsFromHexOrBase64(text, der);
    else
        ObjectsFromPercent(text, der);
    return !der.empty();
}

bool CPlgRegUtil::CertificateOnActiveToken(const uint8_t* der, uint64_t length)
{
    // The search uses a session of its own without a login, and compares the full encoding, so a
    // renewed certificate for the same key is not a match. If no session opens, the answer is
    // false and the caller goes on to try the write.
    CHelperSession session(RegSlot());
    if (!session.IsOpen())
        return false;
    CK_OBJECT_CLASS kind = CKO_CERTIFICATE;
    CK_ATTRIBUTE match[] = {
        {CKA_CLASS, &kind, sizeof kind},
        {CKA_VALUE, const_cast<uint8_t*>(der), static_cast<CK_ULONG>(length)},
    };
    CK_OBJECT_HANDLE found = 0;
    return session.FindObjects(match, 2, &found, 1) == 1;
}

int CPlgRegUtil::WriteCertificateValue(const uint8_t* der, uint64_t length)
{
    // A named provider is refused before the token is touched, so a certificate meant for a
    // provider does not end up on the token instead.
    if (!m_csp.empty())
    {
        // No CryptoAPI provider on this platform yet: the certificate has
        // no key container to go to.
        TraceWrite("PlgRegUtil - No provider '%s'", m_csp.c_str());
        TraceWrite("PlgRegUtil - Failed to write using CSP");
        return 6;
    }
    if (CertificateOnActiveToken(der, length))
    {
        // Written before (the same bytes once as Base64, once as hex, or a
        // bundle's CA certificate): the token keeps one object.
        TraceWrite("PlgRegUtil - Certificate already on the token");
        return 0;
    }
    ObjectBytes copy(der, der + length);
    const CK_RV rv =
        HelperPkcs11WriteCertificate(m_regParent, RegPin(), RegSlot(), copy.data(), copy.size(),
                                     m_certificateLabel.empty() ? nullptr : m_certificateLabel.c_str());
    if (rv != CKR_OK)
        TraceWrite("PlgRegUtil - Failed to write using PKCS11");
    return static_cast<int>(rv);
}

int CPlgRegUtil::WriteCertificate()
{
    ObjectBytes der;
    if (!GetCertificateValue(der))
    {
        // Nothing to write is no success.
        TraceWrite("PlgRegUtil - No certificate value");
        return 6;
    }
    if (der[0] != 0x30)
    {
        TraceWrite("PlgRegUtil - Bad certificate value");
        return 6;
    }
    // A PKCS#12 file, a PKCS#7 bundle and a single certificate all begin with 0x30, so the first
    // byte cannot separate them. They are tried in that order, each by its structure. Only the
    // first can carry a private key, so der is wiped on that path.
    if (DerPkcs12IsPfx(der.data(), der.size()))
    {
        const int result = WritePkcs12(der.data(), der.size());
        WipeObjectBytes(der);
        return result;
    }
    std::vector<DerValue> bundle;
    if (BundleCertificates(der.data(), der.size(), bundle))
    {
        int result = 0;
        for (size_t i = 0; i < bundle.size(); ++i)
        {
            const int rv = WriteCertificateValue(bundle[i].data, bundle[i].length);
            if (rv == 0)
                continue;
            TraceWrite("PlgRegUtil - Failed to write certificate (%d)", static_cast<int>(i));
            // A CA certificate that cannot be written (it is there already)
            // does not stop the end-entity certificate; a cancel does.
            CDerCert certificate;
            // Take a bundle of a CA certificate followed by the user's own. If the first write
            // gives an error other than 1 and IsCa is true, the loop goes on, and the second write
            // decides the result. An error on the user's certificate, or one on a certificate that
            // cannot be decoded, ends the loop and is returned.
            if (rv != 1 && CertificateDecode(certificate, bundle[i].data, bundle[i].length) &&
                certificate.IsCa(false))
                continue;
            result = rv;
            break;
        }
        return result;
    }
    CDerCert single;
    if (CertificateDecode(single, der.data(), der.size()))
    {
        const int rv = WriteCertificateValue(der.data(), der.size());
        if (rv != 0)
            TraceWrite("PlgRegUtil - Failed to write certificate (0x%X)", static_cast<unsigned>(rv));
        return rv;
    }
    TraceWrite("PlgRegUtil - Bad certificate content");
    return 19;
}

int CPlgRegUtil::WritePkcs12(const uint8_t* pfx, uint64_t length)
{
    ObjectBytes copy(pfx, pfx + length);
    // The length is passed by address, so the call gets a local variable holding the size of the
    // copy, and the caller's own value is not affected.
    uint64_t room = copy.size();
    const CK_RV rv =
        HelperPkcs11ImportPkcs12(m_regParent, RegPin(), RegSlot(), copy.data(), &room,
                                 m_certificateLabel.empty() ? nullptr : m_certificateLabel.c_str(),
                                 m_importPassword.empty() ? nullptr : m_importPassword.c_str(),
                                 (m_regFlags & kPlgRegFlagExportable) != 0);
    WipeObjectBytes(copy);
    // The import password is wiped on success and failure alike, so a second attempt needs it to
    // be set again.
    SecureWipeText(m_importPassword);
    if (rv != CKR_OK)
    {
        TraceWrite("PlgRegUtil - Failed to write pkcs12");
        // 19 is the wrong import password.
        return rv == 19 ? static_cast<int>(CKR_PIN_INCORRECT) : static_cast<int>(rv);
    }
    return 0;
}

int CPlgRegUtil::DeleteCertificateValue(const uint8_t* der, uint64_t length)
{
    const CK_RV rv = HelperPkcs11DeleteCertificate(m_regParent, RegPin(), RegSlot(), der, length);
    if (rv != CKR_OK)
        TraceWrite("PlgRegUtil - Failed to delete certificate (0x%lX)", static_cast<unsigned long>(rv));
    return static_cast<int>(rv);
}

int CPlgRegUtil::DeleteCertificate()
{
    ObjectBytes der;
    // The certificate to delete is named in the same ways as one to write: by key id, Base64, hex,
    // percent escapes or a location file.
    if (!GetCertificateValue(der))
    {
        TraceWrite("PlgRegUtil - No certificate");
        return 6;
    }
    return DeleteCertificateValue(der.data(), der.size());
}

// ---- Keys ------------------------------------------------------------------------------

int CPlgRegUtil::WriteKeyValue(const uint8_t* der, uint64_t length)
{
    ObjectBytes copy(der, der + length);
    // The key becomes a token object unless the session flag is set, the same rule that
    // GenerateRecordKeyPair applies to new pairs. The working copy holds private key bytes and is
    // wiped before the result is looked at.
    const CK_RV rv = HelperPkcs11ImportKeyPair(
        m_regParent, RegPin(), RegSlot(), (m_regFlags & kPlgRegFlagSession) == 0, copy.data(), copy.size(),
        m_certificateLabel.empty() ? nullptr : m_certificateLabel.c_str());
    WipeObjectBytes(copy);
    if (rv != CKR_OK)
        TraceWrite("PlgRegUtil - Failed to write key (0x%lX)", static_cast<unsigned long>(rv));
    return static_cast<int>(rv);
}

int CPlgRegUtil::WriteKey()
{
    if (m_tokenData.empty())
    {
        TraceWrite("PlgRegUtil - No key data specified");
        return 6;
    }
    ObjectBytes key;
    // Base64 is recognised by its first character and anything else is read as percent escapes.
    // Hex has no branch of its own here, unlike in GetCertificateValue.
    const bool decoded = StartsWithBase64Mark(m_tokenData) ? ObjectsFromBase64(m_tokenData, key)
                                                           : ObjectsFromPercent(m_tokenData, key);
    if (!decoded)
    {
        TraceWrite("PlgRegUtil - Bad key");
        return 6;
    }
    const int result = WriteKeyValue(key.data(), key.size());
    // Both the decoded key and its text form are wiped once the write has been tried, whatever its
    // result, so a further attempt needs the data again.
    WipeObjectBytes(key);
    SecureWipeText(m_tokenData);
    return result;
}

int CPlgRegUtil::DeleteKey()
{
    if (m_keys.empty())
    {
        TraceWrite("PlgRegUtil - Key information not specified");
        return 6;
    }
    int result = 0;
    for (const KeyRecord& record : m_keys)
    {
        // A record without an id names no particular key and is passed over, so nothing is deleted
        // on a guess.
        if (record.id.empty())
            continue;
        CHelperSession session(RegSlot());
        if (!session.IsOpen())
        {
            TraceWrite("PlgRegUtil - Failed to open session");
            result = 6;
            continue;
        }
        // The search is for the public key because this session has not logged in itself. Without
        // a login a token does not show objects marked CKA_PRIVATE, which is how AddKeyHeads marks
        // private token keys.
        CK_OBJECT_CLASS kind = CKO_PUBLIC_KEY;
        CK_BBOOL token = CK_TRUE;
        CK_ATTRIBUTE match[] = {
            {CKA_CLASS, &kind, sizeof kind},
            {CKA_TOKEN, &token, sizeof token},
            {CKA_ID, const_cast<uint8_t*>(record.id.data()), record.id.size()},
        };
        CK_OBJECT_HANDLE found[2] = {};
        // Two handles are requested only to notice a duplicate id. No match means that there is
        // nothing to delete, and the loop moves on without reporting an error.
        const CK_ULONG count = session.FindObjects(match, 3, found, 2);
        if (count == 0)
            continue;
        if (count > 1)
        {
            // Which pair the page meant is unknown: none is deleted.
            TraceWrite("PlgRegUtil - More than one key with the id");
            result = 6;
            continue;
        }
        result = static_cast<int>(HelperPkcs11DeleteKeyObjects(m_regParent, RegPin(), RegSlot(), found[0]));
        if (result != 0)
            TraceWrite("PlgRegUtil - Failed to delete key pair");
    }
    return result;
}

// ---- Location files --------------------------------------------------------------------

bool CPlgRegUtil::LocationToPath(std::string& path)
{
    path.clear();
    // The split is at the first semicolon: "enrol;request" gives section "enrol" and key
    // "request", and a further semicolon would belong to the key. Each part must have 1 to 63
    // characters.
    const size_t split = m_location.find(';');
    if (split == std::string::npos)
        return false;
    const std::string section = m_location.substr(0, split);
    const std::string key = m_location.substr(split + 1);
    if (section.empty() || key.empty() || section.size() > kLocationMaxPart || key.size() > kLocationMaxPart)
        return false;
    char value[1024] = {};
    if (ConfigGetString(section.c_str(), key.c_str(), value, sizeof value) != CKR_OK)
    {
        TraceWrite("PlgRegUtil - No location '%s'", m_location.c_str());
        return false;
    }
    if (StrCompareNoCaseN(value, "file://", 7) != 0)
    {
        TraceWrite("PlgRegUtil - Location is no file address");
        return false;
    }
    // The configured address is expanded before the user name goes in, so
    // a name such as "%HOME%" stays a name.
    char expanded[kLocationMaxPath * 4] = {};
    const uint32_t need = ExpandEnvironmentStrings(value + 7, expanded, sizeof expanded);
    if (need == 0 || need > sizeof expanded)
        return false;
    std::string address = expanded;
    const size_t last = address.find_last_of("\\/");
    std::string folder = last == std::string::npos ? std::string() : address.substr(0, last + 1);
    std::string pattern = last == std::string::npos ? address : address.substr(last + 1);
    // An address that ends in a separator names only a folder and gets the default file name. With
    // user "user1", "/var/req/" becomes "/var/req/user1.req".
    if (pattern.empty())
        pattern = "%s.req";
    const std::string& user = m_user;
    // The user name becomes part of a file name. Refusing separators, colons and ".." keeps it
    // from leading to a folder other than the configured one.
    if (user.find_first_of("\\/:") != std::string::npos || user.find("..") != std::string::npos)
    {
        TraceWrite("PlgRegUtil - User name not allowed in a location");
        return false;
    }
    const size_t mark = pattern.find("%s");
    // This is a plain text replacement of the first "%s", not a printf format, so other percent
    // signs in the pattern or the user name have no special meaning.
    if (mark != std::string::npos)
        pattern.replace(mark, 2, user);
    std::string result = folder + pattern;
    // The longest path accepted has 259 characters. The path argument is filled only after this
    // check and is empty after any failure.
    if (result.size() >= kLocationMaxPath)
    {
        TraceWrite("PlgRegUtil - Location path too long");
        return false;
    }
    path = std::move(result);
    return true;
}

bool CPlgRegUtil::ReadLocationText(std::string& text)
{
    std::string path;
    return LocationToPath(path) && ReadFileText(path.c_str(), text);
}

bool CPlgRegUtil::ReadFileText(const char* path, std::string& text)
{
    std::string file;
    // A null path means the configured location. The text is assigned only after a successful
    // read, so on failure the caller's string keeps its old value.
    if (path)
        file = path;
    else if (!LocationToPath(file))
        return false;
    ObjectBytes bytes;
    if (!ReadBounded(file, bytes))
    {
        TraceWrite("PlgRegUtil - Failed to read '%s'", file.c_str());
        return false;
    }
    text = FileBytesToText(bytes);
    // The file may have held token data or other secrets, so the raw bytes are wiped as soon as
    // the text has been made from them.
    WipeObjectBytes(bytes);
    return true;
}

int CPlgRegUtil::SetLocationData()
{
    ObjectBytes bytes;
    ObjectsFromHexOrBase64(m_tokenData, bytes);
    std::string path;
    // The path is worked out before anything is written or removed, so an unusable location
    // changes no file.
    if (!LocationToPath(path))
        return 6;
    if (bytes.empty())
    {
        // Empty data asks for the file to be removed. Only a regular file is unlinked; a link or a
        // folder at the path is left alone, and a file that is already absent is no error.
        if (IsRegularFile(path))
            unlink(path.c_str());
        return 0;
    }
    if (!WriteOwnerOnly(path, bytes))
    {
        TraceWrite("PlgRegUtil - Failed to write '%s'", path.c_str());
        return 6;
    }
    TraceWrite("PlgRegUtil - Written '%s' (%u bytes)", path.c_str(), static_cast<unsigned>(bytes.size()));
    return 0;
}

int CPlgRegUtil::GetLocationData()
{
    m_resultText.clear();
    std::string path;
    // The order matters: the path has to exist before it can be tested, and the test has to pass
    // before the read. A link is refused here, because the open in ReadBounded would follow it.
    if (!LocationToPath(path) || !IsRegularFile(path) || !ReadFileText(path.c_str(), m_resultText))
        return 6;
    TraceWrite("PlgRegUtil - Read '%s'", path.c_str());
    // The file is removed only after its text is held in m_resultText, so a failed read does not
    // lose the response.
    if (m_regFlags & kPlgRegFlagRemove)
        unlink(path.c_str());
    return 0;
}
