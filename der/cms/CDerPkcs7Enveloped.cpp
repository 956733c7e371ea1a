// EnvelopedData of the CMS coder: key-transport and key-agreement
// recipients and the encrypted content.
#include "der/cms/CDerPkcs7.h"

#include "der/cms/DerPkcs7Support.h"
#include "der/x509/CDerCert.h"
#include "foundation/trace/Trace.h"

#include <cstring>
#include <new>
#include <utility>

using pkcs7::Cursor;
using pkcs7::ReadElement;
using pkcs7::Walk;

namespace
{

// Builds and reads the CMS structure that holds encrypted content together with the content key,
// encrypted for its recipients. To write one, a caller sets the content and cipher, adds
// recipients one at a time and then encodes; nested encoders each fill one part and close it with
// its tag. Decoding walks the same layout in the same order and refills the same recipient list,
// cipher algorithm and encrypted content. No cryptography happens here: wrapped keys and
// ciphertext pass through as bytes. The object owns the recipient array, and adding a recipient or
// decoding a list replaces it.
constexpr uint8_t kTagContext0 = 0xA0;
// Context class 0x80, constructed bit 0x20 and number 1 add up to 0xA1. It takes the place of the
// SEQUENCE tag on a key-agreement recipient, which is how the decoder tells that kind from key
// transport.
constexpr uint8_t kTagContext1 = 0xA1;
// [0] without the constructed bit: the ciphertext in one piece. 0xA0 at the same place announces
// ciphertext split into segments.
constexpr uint8_t kTagPrimitive0 = 0x80;

// RSAES-OAEP with every parameter at its default (SHA-1, MGF1 with SHA-1,
// an empty label): the empty RSAES-OAEP-params SEQUENCE, since a NULL in
// its place is no such SEQUENCE and peers refuse it.
constexpr const char* kOidRsaesOaep = "1.2.840.113549.1.1.7";
constexpr uint8_t kEmptySequence[] = {0x30, 0x00};
// The AES key wraps carry no parameters at all (RFC 3565); the SharedInfo
// of their key derivation repeats the identifier as the message writes it.
constexpr const char* kAesWrapOids[] = {"2.16.840.1.101.3.4.1.5", "2.16.840.1.101.3.4.1.25",
                                        "2.16.840.1.101.3.4.1.45"};

// Compares the whole dotted text, so a longer OID that starts with one of these does not match.
// The answer decides whether the wrap algorithm is encoded without parameters.
bool IsAesWrap(const char* oid)
{
    for (const char* wrap : kAesWrapOids)
        if (std::strcmp(wrap, oid) == 0)
            return true;
    return false;
}

// SEQUENCE { OID } without parameters.
int32_t EncodeBareAlgorithm(const char* oid, uint8_t* buffer, uint64_t* length)
{
    // On entry *length is the room in the buffer, but DerOidFromText replaces it with the size
    // written. The capacity is kept aside because the head is added in the same buffer and must be
    // checked against the full room. For an AES wrap OID the element takes 11 bytes, and the
    // SEQUENCE head makes it 13.
    const uint64_t capacity = *length;
    int32_t rc = DerOidFromText(oid, buffer, length);
    if (rc == kDerOk)
        rc = DerWrapHead(kDerTagSequence, buffer, length, capacity);
    return rc;
}

// Copies only text that fits with its terminator: out must have room for kDerOidTextSize
// characters. A null or too long text returns false and leaves out untouched.
bool CopyOidText(const char* text, char* out)
{
    if (!text || std::strlen(text) >= kDerOidTextSize)
        return false;
    std::strcpy(out, text);
    return true;
}

} // namespace

// Returns null when memory runs out instead of throwing, so callers must test the result. A room
// of 0 still gives one record, which keeps null reserved for failure.
DerRecipientInfo* CDerPkcs7::NewRecipients(uint64_t room)
{
    return new (std::nothrow) DerRecipientInfo[room ? room : 1];
}

// Leaves a null pointer and a zero count, so it can be called with no list present and again
// later. Code that still needs the old count must save it first.
void CDerPkcs7::FreeRecipients()
{
    // The records' buffers wipe themselves as the array goes.
    delete[] m_recipients;
    m_recipients = nullptr;
    m_recipientCount = 0;
}

// Copies the ciphertext but keeps just the pointer and length of the cipher parameters, so the
// caller's parameter bytes must stay in place until encoding is done. Null parameters count as
// length 0 whatever length was passed. The OID is checked before any member changes.
int32_t CDerPkcs7::SetEnvelopedData(const uint8_t* encrypted, uint64_t length, const char* cipherOid,
                                    const uint8_t* parameters, uint64_t parametersLength)
{
    if (!cipherOid || std::strlen(cipherOid) >= kDerOidTextSize)
        return kDerFailed;
    std::strcpy(m_contentType.oidText, kOidPkcs7EnvelopedData);
    m_contentEncryption = DerAlgorithm{};
    std::strcpy(m_contentEncryption.oidText, cipherOid);
    m_contentEncryption.parameters = {parameters, parameters ? parametersLength : 0};
    return AppendBuffer(encrypted, length, m_encryptedContent, false);
}

// Adds a recipient whose content key is encrypted directly with the certificate's key. The record
// is completed and the larger array allocated before the present list is touched, so each failure
// return leaves the earlier recipients as they were.
int32_t CDerPkcs7::AddKeyTransRecipient(CDerCert* certificate, const char* keyEncryptionOid,
                                        const uint8_t* encryptedKey, uint64_t length)
{
    DerRecipientInfo record;
    record.kind = 1;
    // An empty encrypted key is accepted even with a null pointer; a null pointer with a nonzero
    // length is refused before Assign could read from it.
    if (!certificate || !CopyOidText(keyEncryptionOid, record.keyEncryptionAlgorithm.oidText) ||
        (length && !encryptedKey))
        return kDerFailed;
    if (record.encryptedKey.Assign(encryptedKey, length) != CKR_OK)
        return kDerNoMemory;
    // Issuer and serial number are DerValue views, unlike the encrypted key copied above. The
    // bytes they point to must remain valid until the message has been encoded.
    record.issuer = certificate->Issuer();
    record.serialNumber = certificate->SerialNumber();
    DerRecipientInfo* grown = NewRecipients(m_recipientCount + 1);
    if (!grown)
        return kDerNoMemory;
    // Records are moved, not copied, so their key buffers change owner. From here on nothing can
    // fail, which matters because the old records are no longer complete.
    for (uint64_t i = 0; i < m_recipientCount; ++i)
        grown[i] = std::move(m_recipients[i]);
    grown[m_recipientCount] = std::move(record);
    // Taken before FreeRecipients sets the member count to 0. With two recipients present, the new
    // array holds three records and the count saved here is 3.
    const uint64_t count = m_recipientCount + 1;
    FreeRecipients();
    m_recipients = grown;
    m_recipientCount = count;
    return kDerOk;
}

// Adds a recipient whose content key is wrapped under an agreed key. The originator bytes are what
// goes inside the [0] element, without that outer tag and length, because the encoder adds them.
int32_t CDerPkcs7::AddKeyAgreeRecipient(CDerCert* certificate, const uint8_t* originator,
                                        uint64_t originatorLength, const char* agreementOid,
                                        const char* wrapOid, const uint8_t* wrappedKey,
                                        uint64_t wrappedKeyLength)
{
    DerRecipientInfo record;
    record.kind = 2;
    record.version = {3, 1};
    if (!certificate || !CopyOidText(agreementOid, record.keyAgreementAlgorithm.oidText) ||
        !CopyOidText(wrapOid, record.keyWrapAlgorithm.oidText) || (originatorLength && !originator) ||
        (wrappedKeyLength && !wrappedKey))
        return kDerFailed;
    // A failed copy takes the partial ones with the record.
    if (record.originator.Assign(originator, originatorLength) != CKR_OK ||
        record.keys[0].encryptedKey.Assign(wrappedKey, wrappedKeyLength) != CKR_OK)
        return kDerNoMemory;
    // A record can hold several recipient keys, but this call fills one. Each further call adds a
    // new record with its own originator instead of extending this one.
    record.keyCount = 1;
    record.keys[0].issuer = certificate->Issuer();
    record.keys[0].serialNumber = certificate->SerialNumber();
    DerRecipientInfo* grown = NewRecipients(m_recipientCount + 1);
    if (!grown)
        return kDerNoMemory;
    for (uint64_t i = 0; i < m_recipientCount; ++i)
        grown[i] = std::move(m_recipients[i]);
    grown[m_recipientCount] = std::move(record);
    const uint64_t count = m_recipientCount + 1;
    FreeRecipients();
    m_recipients = grown;
    m_recipientCount = count;
    // The whole message takes version 3 as well, and the 1 marks it as present so that
    // EncodeEnvelopedData does not fall back to 0. It is set after the last failure return, so a
    // refused recipient leaves the message version alone.
    m_version = {3, 1};
    return kDerOk;
}

// ---- Encoding ----

int32_t CDerPkcs7::EncodeEnvelopedData(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    // Without a version set by an earlier call the message gets version 0, as with key-transport
    // recipients alone. The choice is stored in the object, so it also holds for the recipient
    // encoders, which write their version through the same EncodeVersion, and for later calls.
    if (!m_version.present)
        m_version = {0, 1};
    Cursor out{buffer, *length};
    // The parts must be written in this order, since CMS fixes the sequence of fields and the
    // decoder reads them by position. An error in one part ends the encoding before the outer
    // SEQUENCE is closed.
    int32_t rc = out.Put(this, &CDerPkcs7::EncodeVersion, "DerPkcs7 - Failed to encode version");
    if (rc == kDerOk)
        rc = out.Put(this, &CDerPkcs7::EncodeRecipientInfos, "DerPkcs7 - Failed to encode recipients");
    if (rc == kDerOk)
        rc =
            out.Put(this, &CDerPkcs7::EncodeEncryptedContentInfo, "DerPkcs7 - Failed to encode content info");
    if (rc != kDerOk)
        return rc;
    return out.Close(kDerTagSequence, length, "DerPkcs7 - Failed to encode top sequence");
}

// An empty list is not refused: the loop writes nothing and the SET is closed without members.
int32_t CDerPkcs7::EncodeRecipientInfos(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    Cursor out{buffer, *length};
    for (uint64_t i = 0; i < m_recipientCount; ++i)
    {
        const DerRecipientInfo& record = m_recipients[i];
        // Starts as a failure so that a record whose kind is neither 1 nor 2 stops the encoding
        // instead of being left out without notice.
        int32_t rc = kDerFailed;
        if (record.kind == 1)
            rc = out.Put([&](uint8_t* at, uint64_t* part)
                         { return EncodeKeyTransRecipient(at, part, record); },
                         "DerPkcs7 - Failed to encode recipient info %u", i + 1);
        else if (record.kind == 2)
            rc = out.Put([&](uint8_t* at, uint64_t* part)
                         { return EncodeKeyAgreeRecipient(at, part, record); },
                         "DerPkcs7 - Failed to encode recipient derive %u", i + 1);
        if (rc != kDerOk)
            return rc;
    }
    return out.Close(kDerTagSet, length, "DerPkcs7 - Failed to encode recipients top set");
}

// Writes both values exactly as given and adds no tag to either. Each must therefore already be a
// complete DER element with its own tag and length.
int32_t CDerPkcs7::EncodeIssuerAndSerial(uint8_t* buffer, uint64_t* length, const DerValue& issuer,
                                         const DerValue& serialNumber)
{
    if (!buffer || !length)
        return kDerFailed;
    Cursor out{buffer, *length};
    int32_t rc = out.PutBytes(issuer.data, issuer.length, "DerPkcs7 - Failed to encode issuer");
    if (rc == kDerOk)
        rc =
            out.PutBytes(serialNumber.data, serialNumber.length, "DerPkcs7 - Failed to encode serial number");
    if (rc != kDerOk)
        return rc;
    return out.Close(kDerTagSequence, length, "DerPkcs7 - Failed to encode top sequence");
}

int32_t CDerPkcs7::EncodeKeyTransRecipient(uint8_t* buffer, uint64_t* length, const DerRecipientInfo& record)
{
    if (!buffer || !length)
        return kDerFailed;
    // A fresh algorithm takes just the OID from the record, so parameters stored there, for
    // instance by a decode, are not written. OAEP is the one OID that gets explicit parameters
    // here.
    DerAlgorithm algorithm;
    std::strcpy(algorithm.oidText, record.keyEncryptionAlgorithm.oidText);
    if (std::strcmp(algorithm.oidText, kOidRsaesOaep) == 0)
        algorithm.parameters = {kEmptySequence, sizeof kEmptySequence};
    Cursor out{buffer, *length};
    int32_t rc = out.Put(this, &CDerPkcs7::EncodeVersion, nullptr);
    if (rc == kDerOk)
        rc = out.Put([&](uint8_t* at, uint64_t* part)
                     { return EncodeIssuerAndSerial(at, part, record.issuer, record.serialNumber); },
                     "DerPkcs7 - Failed to issuer and serial number");
    if (rc == kDerOk)
        rc = out.Put([&](uint8_t* at, uint64_t* part) { return DerEncodeAlgorithm(algorithm, at, part); },
                     "DerPkcs7 - Failed to encode algorithm");
    if (rc == kDerOk)
        rc = out.PutValue(kDerTagOctetString, record.encryptedKey.data, record.encryptedKey.length, nullptr);
    if (rc != kDerOk)
        return rc;
    return out.Close(kDerTagSequence, length, "DerPkcs7 - Failed to encode top sequence");
}

// Writes one entry of a key-agreement recipient: who the key is for, then the wrapped key as an
// OCTET STRING. No version is written at this level, as the enclosing record carries it.
int32_t CDerPkcs7::EncodeRecipientEncryptedKey(uint8_t* buffer, uint64_t* length, const DerRecipientKey& key)
{
    if (!buffer || !length)
        return kDerFailed;
    Cursor out{buffer, *length};
    int32_t rc = out.Put([&](uint8_t* at, uint64_t* part)
                         { return EncodeIssuerAndSerial(at, part, key.issuer, key.serialNumber); },
                         "DerPkcs7 - Failed to issuer and serial number");
    if (rc == kDerOk)
        rc = out.PutValue(kDerTagOctetString, key.encryptedKey.data, key.encryptedKey.length,
                          "DerPkcs7 - Failed to encode wrapped key data");
    if (rc != kDerOk)
        return rc;
    return out.Close(kDerTagSequence, length, "DerPkcs7 - Failed to encode top sequence");
}

// With a count of 0 the keys pointer may be null, and the result is a SEQUENCE without entries.
int32_t CDerPkcs7::EncodeRecipientEncryptedKeys(uint8_t* buffer, uint64_t* length,
                                                const DerRecipientKey* keys, uint64_t count)
{
    if (!buffer || !length || (count && !keys))
        return kDerFailed;
    Cursor out{buffer, *length};
    for (uint64_t i = 0; i < count; ++i)
    {
        const int32_t rc = out.Put([&](uint8_t* at, uint64_t* part)
                                   { return EncodeRecipientEncryptedKey(at, part, keys[i]); },
                                   "DerPkcs7 - Failed to encode recipient (%u)", i);
        if (rc != kDerOk)
            return rc;
    }
    return out.Close(kDerTagSequence, length, "DerPkcs7 - Failed to encode recipients top sequence");
}

int32_t CDerPkcs7::EncodeKeyAgreeRecipient(uint8_t* buffer, uint64_t* length, const DerRecipientInfo& record)
{
    if (!buffer || !length)
        return kDerFailed;
    // Holds the encoded wrap algorithm, which becomes the parameters of the agreement algorithm.
    // An AES wrap needs 13 of the 32 bytes; wrapLength passes the limit on to the encoder.
    uint8_t wrap[32];
    uint64_t wrapLength = sizeof(wrap);
    DerAlgorithm wrapAlgorithm;
    std::strcpy(wrapAlgorithm.oidText, record.keyWrapAlgorithm.oidText);
    // AES wraps take the path that writes the OID alone, so that no parameters appear in the
    // message. Key derivation repeats these bytes, and a difference here would give the two sides
    // different wrapping keys.
    int32_t rc = IsAesWrap(wrapAlgorithm.oidText)
                     ? EncodeBareAlgorithm(wrapAlgorithm.oidText, wrap, &wrapLength)
                     : DerEncodeAlgorithm(wrapAlgorithm, wrap, &wrapLength);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to encode derive parameters (wrap algorithm)");
        return rc;
    }
    DerAlgorithm agreement;
    std::strcpy(agreement.oidText, record.keyAgreementAlgorithm.oidText);
    // Points into the local wrap array, so the agreement algorithm has to be encoded before this
    // method returns.
    agreement.parameters = {wrap, wrapLength};
    Cursor out{buffer, *length};
    rc = out.Put(this, &CDerPkcs7::EncodeVersion, nullptr);
    // The [0] head is added around the stored originator bytes. DecodeKeyAgreeRecipient strips the
    // same head, so the field has one form in both directions.
    if (rc == kDerOk)
        rc = out.PutValue(kTagContext0, record.originator.data, record.originator.length,
                          "DerPkcs7 - Failed to encode public key data");
    if (rc == kDerOk)
        rc = out.Put([&](uint8_t* at, uint64_t* part) { return DerEncodeAlgorithm(agreement, at, part); },
                     "DerPkcs7 - Failed to encode derive algorithm");
    if (rc == kDerOk)
        rc = out.Put([&](uint8_t* at, uint64_t* part)
                     { return EncodeRecipientEncryptedKeys(at, part, record.keys, record.keyCount); },
                     "DerPkcs7 - Failed to encode derive infos");
    if (rc != kDerOk)
        return rc;
    // The [1] tag replaces the SEQUENCE tag and is not put around one, so the fields follow
    // directly after this head.
    return out.Close(kTagContext1, length, "DerPkcs7 - Failed to encode top sequence");
}

int32_t CDerPkcs7::EncodeEncryptedContentInfo(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    Cursor out{buffer, *length};
    // The inner type is fixed as plain data: it describes what the ciphertext decrypts to, not the
    // enveloped message around it.
    int32_t rc = out.PutOid(kOidPkcs7Data, "DerPkcs7 - Failed to encode content type");
    if (rc == kDerOk)
        rc = out.Put([this](uint8_t* at, uint64_t* part)
                     { return DerEncodeAlgorithm(m_contentEncryption, at, part); },
                     "DerPkcs7 - Failed to encode encryption algorithm");
    // The ciphertext goes out in one primitive piece, even if it was decoded from several
    // segments, since the decoder joins those.
    if (rc == kDerOk)
        rc = out.PutValue(kTagPrimitive0, m_encryptedContent.data, m_encryptedContent.length,
                          "DerPkcs7 - Failed to encode content");
    if (rc != kDerOk)
        return rc;
    return out.Close(kDerTagSequence, length, "DerPkcs7 - Failed to encode top sequence");
}

// ---- Decoding ----

namespace
{

// Reads the next child or traces "Failed to get <name>".
int32_t NextChild(Walk& walk, const char* name, DerValue* whole, DerValue* contents = nullptr)
{
    // A failure here is traced as "get", meaning the element could not be read. Failed() traces
    // "decode", meaning it was read but its content was refused.
    const int32_t rc = walk.Next(whole, contents);
    if (rc != kDerOk)
        TraceWrite("DerPkcs7 - Failed to get %s", name);
    return rc;
}

// Hands back the code it was given, so a caller can trace and return in one statement without
// losing the original error.
int32_t Failed(const char* name, int32_t rc)
{
    TraceWrite("DerPkcs7 - Failed to decode %s", name);
    return rc;
}

// The contents of an element that must carry the tag.
int32_t Contents(const uint8_t* element, uint64_t length, uint8_t tag, DerValue* contents)
{
    // A tag and a length byte are the least an element can have. Testing this first makes the read
    // of element[0] valid, and gives short input a length error rather than an encoding error.
    if (!element || length < 2)
        return kDerBadLength;
    if (element[0] != tag)
        return kDerBadEncoding;
    return ReadElement(element, length, nullptr, contents);
}

} // namespace

// Works directly on the members, so an error part way leaves those decoded so far already
// replaced. The object holds a usable message only after kDerOk.
int32_t CDerPkcs7::DecodeEnvelopedData(const uint8_t* element, uint64_t length)
{
    DerValue contents;
    int32_t rc = Contents(element, length, kDerTagSequence, &contents);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to decode top sequence");
        return rc;
    }
    Walk walk{contents.data, contents.length};
    DerValue child;
    if ((rc = NextChild(walk, "version", &child)) != kDerOk)
        return rc;
    if ((rc = DecodeVersion(child.data, child.length)) != kDerOk)
        return Failed("version", rc);
    if ((rc = NextChild(walk, "RecipientInfos", &child)) != kDerOk)
        return rc;
    if ((rc = DecodeRecipientInfos(child.data, child.length)) != kDerOk)
        return Failed("RecipientInfos", rc);
    if ((rc = NextChild(walk, "content", &child)) != kDerOk)
        return rc;
    if ((rc = DecodeEncryptedContentInfo(child.data, child.length)) != kDerOk)
        return Failed("content", rc);
    // Elements after the encrypted content, such as unprotected attributes, are reported in the
    // trace but do not fail the decoding.
    if (!walk.Done())
        TraceWrite("DerPkcs7 - %u bytes ignored at end of enveloped data", walk.left);
    return kDerOk;
}

int32_t CDerPkcs7::DecodeRecipientInfos(const uint8_t* element, uint64_t length)
{
    DerValue contents;
    int32_t rc = Contents(element, length, kDerTagSet, &contents);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to decode top sequence");
        return rc;
    }
    // The old list goes only once the outer SET has been accepted. It must go before the new array
    // is assigned, or the old one would leak, and the count has to restart at 0 because it is the
    // index for the loop below.
    FreeRecipients();
    // The array is allocated once, sized from an estimate of 100 bytes per recipient plus 3 spare:
    // 250 bytes of contents give room for 5. The cap keeps a large input from forcing a large
    // allocation. Recipients beyond the room are passed over with a trace, and the result is still
    // kDerOk.
    uint64_t room = contents.length / 100 + 3;
    if (room > kMaxRecipients)
        room = kMaxRecipients;
    m_recipients = NewRecipients(room);
    if (!m_recipients)
        return kDerNoMemory;
    Walk walk{contents.data, contents.length};
    while (!walk.Done() && m_recipientCount < room)
    {
        DerValue info, infoContents;
        rc = walk.Next(&info, &infoContents);
        if (rc != kDerOk)
        {
            TraceWrite("DerPkcs7 - Failed to get receipt");
            return rc;
        }
        DerRecipientInfo& record = m_recipients[m_recipientCount];
        // The tag alone selects the kind: 0x30 is key transport and 0xA1 key agreement. Another
        // choice, such as 0xA2 for a key-encryption-key recipient, fails the whole list, even if
        // earlier recipients were decoded.
        if (info.data[0] == kDerTagSequence)
        {
            record.kind = 1;
            rc = DecodeKeyTransRecipient(info.data, info.length, record);
        }
        else if (info.data[0] == kTagContext1)
        {
            record.kind = 2;
            // Gets the contents rather than the whole element, because the [1] tag has been
            // checked here. The key-transport decoder gets the whole element and checks its
            // SEQUENCE tag itself.
            rc = DecodeKeyAgreeRecipient(infoContents.data, infoContents.length, record);
        }
        else
            rc = kDerBadEncoding;
        if (rc != kDerOk)
        {
            TraceWrite("DerPkcs7 - Failed to decode recipient");
            return rc;
        }
        // Counted after a successful decode, so a half-filled record is never within the count. It
        // still belongs to the array and is freed with it.
        ++m_recipientCount;
    }
    if (!walk.Done())
        TraceWrite("DerPkcs7 - %u bytes ignored at end of info", walk.left);
    return kDerOk;
}

// Returns the issuer as a whole element but the serial number as its contents, without tag and
// length. Both outputs are set after the last check, so on failure they keep their earlier values.
int32_t CDerPkcs7::DecodeIssuerAndSerial(const uint8_t* element, uint64_t length, DerValue* issuer,
                                         DerValue* serialNumber)
{
    if (!issuer || !serialNumber)
        return kDerFailed;
    DerValue contents;
    int32_t rc = Contents(element, length, kDerTagSequence, &contents);
    if (rc != kDerOk)
        return rc;
    Walk walk{contents.data, contents.length};
    DerValue name, serial, serialContents;
    if ((rc = NextChild(walk, "Issuer", &name)) != kDerOk)
        return rc;
    if ((rc = NextChild(walk, "SerialNumber", &serial, &serialContents)) != kDerOk)
        return rc;
    if (serial.data[0] != kDerTagInteger)
        return Failed("SerialNumber", kDerBadEncoding);
    *issuer = name;
    *serialNumber = serialContents;
    return kDerOk;
}

int32_t CDerPkcs7::DecodeKeyTransRecipient(const uint8_t* element, uint64_t length, DerRecipientInfo& record)
{
    DerValue contents;
    int32_t rc = Contents(element, length, kDerTagSequence, &contents);
    if (rc != kDerOk)
        return rc;
    Walk walk{contents.data, contents.length};
    DerValue child, value;
    if ((rc = NextChild(walk, "Version", &child)) != kDerOk)
        return rc;
    // The version is stored in the record without being compared with an expected value, so
    // recipients with another number are still read.
    if ((rc = DerGetSmallInteger(child.data, child.length, &record.version, kDerTagInteger)) != kDerOk)
        return Failed("Version", rc);
    if ((rc = NextChild(walk, "IssuerAndSerialNumber", &child)) != kDerOk)
        return rc;
    // Only the IssuerAndSerialNumber form of the recipient identifier.
    if ((rc = DecodeIssuerAndSerial(child.data, child.length, &record.issuer, &record.serialNumber)) !=
        kDerOk)
        return Failed("IssuerAndSerialNumber", rc);
    if ((rc = NextChild(walk, "KeyEncryptionAlgId", &child)) != kDerOk)
        return rc;
    if ((rc = DerDecodeAlgorithm(child.data, child.length, &record.keyEncryptionAlgorithm)) != kDerOk)
        return Failed("KeyEncryptionAlgId", rc);
    if ((rc = NextChild(walk, "EncryptedKey", &child, &value)) != kDerOk)
        return rc;
    if (child.data[0] != kDerTagOctetString)
        return Failed("EncryptedKey", kDerBadEncoding);
    // The encrypted key is copied into the record's own buffer, while issuer, serial number and
    // algorithm parameters may still refer to the input bytes.
    if (record.encryptedKey.Assign(value.data, value.length) != CKR_OK)
        return kDerNoMemory;
    if (!walk.Done())
        TraceWrite("DerPkcs7 - %u bytes ignored at end of info", walk.left);
    return kDerOk;
}

int32_t CDerPkcs7::DecodeKeyAgreeRecipient(const uint8_t* element, uint64_t length, DerRecipientInfo& record)
{
    if (!element || length == 0)
        return kDerBadLength;
    Walk walk{element, length};
    DerValue child, value;
    int32_t rc;
    if ((rc = NextChild(walk, "Version", &child)) != kDerOk)
        return rc;
    if ((rc = DerGetSmallInteger(child.data, child.length, &record.version, kDerTagInteger)) != kDerOk)
        return Failed("Version", rc);
    if ((rc = NextChild(walk, "Key", &child, &value)) != kDerOk)
        return rc;
    // The originator must be in [0]. What stands inside is stored as it is, so the form of the
    // originator key is not examined here.
    if (child.data[0] != kTagContext0)
        return Failed("Key", kDerBadEncoding);
    if (record.originator.Assign(value.data, value.length) != CKR_OK)
        return kDerNoMemory;
    if ((rc = NextChild(walk, "Algorithm", &child)) != kDerOk)
        return rc;
    // A ukm ([1]) is not supported.
    if (child.data[0] != kDerTagSequence)
        return Failed("Algorithm", kDerBadEncoding);
    if ((rc = DerDecodeAlgorithm(child.data, child.length, &record.keyAgreementAlgorithm)) != kDerOk)
        return Failed("Algorithm", rc);
    // The parameters of the agreement algorithm are themselves an algorithm identifier, the one
    // that names the key wrap. If they are missing or malformed the recipient is refused, because
    // the wrapped keys could not be interpreted.
    const DerValue& wrap = record.keyAgreementAlgorithm.parameters;
    if ((rc = DerDecodeAlgorithm(wrap.data, wrap.length, &record.keyWrapAlgorithm)) != kDerOk)
        return Failed("Algorithm", rc);
    if ((rc = NextChild(walk, "Recipients", &child)) != kDerOk)
        return rc;
    // Goes in as the capacity of the keys array and comes back as the number of entries decoded.
    record.keyCount = kDerMaxRecipientKeys;
    if ((rc = DecodeRecipientEncryptedKeys(child.data, child.length, record.keys, &record.keyCount)) !=
        kDerOk)
        return Failed("Recipients", rc);
    return kDerOk;
}

int32_t CDerPkcs7::DecodeRecipientEncryptedKeys(const uint8_t* element, uint64_t length,
                                                DerRecipientKey* keys, uint64_t* count)
{
    if (!keys || !count)
        return kDerFailed;
    // The capacity is saved and the count cleared before parsing, so after a parse error the count
    // covers just the entries that were completed.
    const uint64_t room = *count;
    *count = 0;
    DerValue contents;
    int32_t rc = Contents(element, length, kDerTagSequence, &contents);
    if (rc != kDerOk)
        return rc;
    Walk walk{contents.data, contents.length};
    // Entries beyond the room are left unread and traced as ignored bytes. A caller looking for
    // its own key then sees the first entries of the list.
    while (!walk.Done() && *count < room)
    {
        DerValue key;
        rc = walk.Next(&key);
        if (rc != kDerOk)
        {
            TraceWrite("DerPkcs7 - Failed to get derive info");
            return rc;
        }
        rc = DecodeRecipientEncryptedKey(key.data, key.length, keys[*count]);
        if (rc != kDerOk)
        {
            TraceWrite("DerPkcs7 - Failed to decode recipient derive info");
            return rc;
        }
        ++*count;
    }
    if (!walk.Done())
        TraceWrite("DerPkcs7 - %u bytes ignored at end of info", walk.left);
    return kDerOk;
}

// Accepts an entry identified by issuer and serial number. Another identifier form, such as a [0]
// key identifier, fails the SEQUENCE check inside DecodeIssuerAndSerial.
int32_t CDerPkcs7::DecodeRecipientEncryptedKey(const uint8_t* element, uint64_t length, DerRecipientKey& key)
{
    DerValue contents;
    int32_t rc = Contents(element, length, kDerTagSequence, &contents);
    if (rc != kDerOk)
        return rc;
    Walk walk{contents.data, contents.length};
    DerValue child, value;
    if ((rc = NextChild(walk, "Id", &child)) != kDerOk)
        return rc;
    if ((rc = DecodeIssuerAndSerial(child.data, child.length, &key.issuer, &key.serialNumber)) != kDerOk)
        return Failed("Id", rc);
    if ((rc = NextChild(walk, "Data", &child, &value)) != kDerOk)
        return rc;
    if (child.data[0] != kDerTagOctetString)
        return Failed("Data", kDerBadEncoding);
    if (key.encryptedKey.Assign(value.data, value.length) != CKR_OK)
        return kDerNoMemory;
    return kDerOk;
}

int32_t CDerPkcs7::DecodeEncryptedContentInfo(const uint8_t* element, uint64_t length)
{
    DerValue contents;
    int32_t rc = Contents(element, length, kDerTagSequence, &contents);
    if (rc != kDerOk)
        return rc;
    Walk walk{contents.data, contents.length};
    DerValue child, value;
    if ((rc = NextChild(walk, "ContentType", &child)) != kDerOk)
        return rc;
    if ((rc = DerOidToText(child.data, child.length, m_decodedTypeText, sizeof(m_decodedTypeText))) != kDerOk)
        return Failed("ContentType", rc);
    // Keeps a view of the OID element in the input, beside the text copy made above. The view is
    // valid only as long as the input bytes are.
    m_decodedType = child;
    if ((rc = NextChild(walk, "Algorithm", &child)) != kDerOk)
        return rc;
    if ((rc = DerDecodeAlgorithm(child.data, child.length, &m_contentEncryption)) != kDerOk)
        return Failed("Algorithm", rc);
    // Empties the buffer before the optional field is looked at. Otherwise ciphertext from an
    // earlier message would remain when this one has none, and the segments below would be added
    // after it.
    m_encryptedContent.Free();
    if (walk.Done())
        return kDerOk; // no encryptedContent: the content travels elsewhere
    if ((rc = NextChild(walk, "EncryptedContent", &child, &value)) != kDerOk)
        return rc;
    if (child.data[0] == kTagPrimitive0)
        return AppendBuffer(value.data, value.length, m_encryptedContent, false);
    if (child.data[0] != kTagContext0)
        return Failed("EncryptedContent", kDerBadEncoding);
    // Constructed form: OCTET STRING segments, in definite or indefinite
    // length (the end mark is not content).
    uint64_t segmentsLength = value.length;
    // A length byte of 0x80 means indefinite length, where the contents still include the closing
    // 00 00. With A0 80 04 03, three data bytes and 00 00, the contents are 7 bytes, and taking
    // off 2 leaves the single 5-byte segment. Without this the end mark would be read as a segment
    // and refused.
    if (child.data[1] == 0x80 && segmentsLength >= 2)
        segmentsLength -= 2;
    Walk segments{value.data, segmentsLength};
    while (!segments.Done())
    {
        DerValue segment, bytes;
        rc = segments.Next(&segment, &bytes);
        if (rc != kDerOk)
            return Failed("EncryptedContent", rc);
        // Segments must be primitive OCTET STRINGs; a constructed one nested inside is refused
        // instead of being opened further.
        if (segment.data[0] != kDerTagOctetString)
            return Failed("EncryptedContent", kDerBadEncoding);
        // The flag is true here, unlike for the one-piece form, so each segment goes behind the
        // ones before it and the order in the message is kept. A later bad segment returns an
        // error with the earlier ones still in the buffer.
        rc = AppendBuffer(bytes.data, bytes.length, m_encryptedContent, true);
        if (rc != kDerOk)
            return rc;
    }
    return kDerOk;
}
