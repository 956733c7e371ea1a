// The PrimeMD layout's records as bytes, and the profile's roles, key
// references and container keys (see CProfilePrimeMD.h).
#include "der/crypto/DigestContext.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CCardTlvReader.h"
#include "pkcs11/profiles/primemd/CProfilePrimeMD.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace
{

// These sizes are the step from one record to the next, not just the bytes the parsers use. A
// credential record takes 13 bytes although only bytes 0, 2, 3 and 4 are copied. A size must
// change together with the offsets in its parser, or each record after the first is read from the
// wrong place.
constexpr uint64_t kCardInfoSize = 25;
constexpr uint64_t kKeyInfoSize = 11;
constexpr uint64_t kKeyMapEntrySize = 8;
constexpr uint64_t kCredentialSize = 13;
constexpr uint64_t kPolicySize = 14;
constexpr uint64_t kFileEntrySize = 21;
// Two header bytes, which ParsePrimeMdTokenInfo checks, and a label field of 32 bytes.
constexpr uint64_t kTokenInfoSize = 34;

// Reads two bytes with the high one first, so 04 00 gives 1024. The caller must have made sure
// that both bytes are there; the parsers do so by taking a whole record first.
uint16_t Big16(const uint8_t* b)
{
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// The records of size n in the first max bytes (0: all) of the file.
template <typename Record, typename Read>
std::vector<Record> Records(const uint8_t* bytes, uint64_t length, uint64_t n, uint64_t max, Read read)
{
    std::vector<Record> records;
    // A max above the file's length has no effect, so a short file yields fewer records and is no
    // error.
    CCardTlvReader reader(bytes, max != 0 ? std::min(length, max) : length);
    const uint8_t* b = nullptr;
    // The test on the remaining bytes stops the loop before an incomplete record at the end. With
    // records of 11 bytes, a file of 25 gives two records and its last three bytes are ignored.
    while (reader.Remaining() >= n && reader.Take(n, &b))
        records.push_back(read(b));
    return records;
}

// The field is eight bytes wide and has no terminator when the name fills it. The scan therefore
// stops at the first zero or after eight bytes, whichever comes first.
std::string Name8(const uint8_t* b)
{
    size_t n = 0;
    while (n < 8 && b[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(b), n);
}

// The digits of a container index in a file name: two lower-case hex
// digits, or decimal with the setting.
std::string IndexDigits(size_t i, bool decimal)
{
    char digits[8];
    // Container 10 gives "0a" in hex and "10" in decimal, so the setting must match the way the
    // names on the card were written or FindFile misses them.
    std::snprintf(digits, sizeof digits, decimal ? "%02u" : "%02x", static_cast<unsigned>(i));
    return digits;
}

// The high nibble of the older key references by size: key exchange,
// signature.
bool OlderNibble(uint16_t bits, bool ec, uint8_t* exchange, uint8_t* signature)
{
    // The low nibble of each value is zero, because GetKeyReference puts the container number
    // there. Size and key kind must both match a row; without a match the outputs stay untouched
    // and the result is false.
    struct Row
    {
        uint16_t bits;
        bool ec;
        uint8_t exchange;
        uint8_t signature;
    } rows[] = {{1024, false, 0x10, 0x20}, {2048, false, 0x30, 0x40}, {3072, false, 0xB0, 0xC0},
                {4096, false, 0xD0, 0xE0}, {256, true, 0x50, 0x60},   {384, true, 0x70, 0x80},
                {521, true, 0x90, 0xA0}};
    for (const Row& row : rows)
        if (row.bits == bits && row.ec == ec)
        {
            *exchange = row.exchange;
            *signature = row.signature;
            return true;
        }
    return false;
}

// Without a key map the size alone tells an EC key from an RSA key. This works because the three
// EC sizes differ from the RSA sizes that GetKeyReference accepts.
bool IsEcSize(uint16_t bits)
{
    return bits == 256 || bits == 384 || bits == 521;
}

} // namespace

// ---- Records ------------------------------------------------------------------------

bool ParsePrimeMdCardInfo(const uint8_t* bytes, uint64_t length, PrimeMdCardInfo* info)
{
    CCardTlvReader reader(bytes, length);
    const uint8_t* b = nullptr;
    // A file shorter than 25 bytes fails before anything is written to info. A longer one is
    // accepted, and its extra bytes are ignored.
    if (!reader.Take(kCardInfoSize, &b))
        return false;
    // The casts come before the shifts because a plain uint8_t is promoted to int, where shifting
    // a top byte of 0x80 or more by 24 would reach the sign bit.
    info->freeMemory = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                       static_cast<uint32_t>(b[2]) << 8 | b[3];
    info->containers = b[4];
    info->freeContainers = b[5];
    // The whole record is kept too, as bytes 6 to 24 are not decoded into fields here.
    std::memcpy(info->raw.data(), b, kCardInfoSize);
    return true;
}

// The position of a record in the result is its container's index: GetContainerKeyInfo looks up
// keyInfo[i] for container i. Records that are not in use are therefore kept and not filtered out.
std::vector<PrimeMdKeyInfo> ParsePrimeMdKeyInfo(const uint8_t* bytes, uint64_t length)
{
    return Records<PrimeMdKeyInfo>(bytes, length, kKeyInfoSize, 0,
                                   [](const uint8_t* b)
                                   {
                                       PrimeMdKeyInfo r;
                                       r.inUse = b[0];
                                       r.credentialMask = b[1];
                                       r.signatureFlags = b[2];
                                       r.exchangeFlags = b[3];
                                       // The signature size comes first, in bytes 4 and 5, and the
                                       // exchange size follows in bytes 6 and 7. The flag bytes
                                       // and the kind bytes keep the same order.
                                       r.signatureBits = Big16(b + 4);
                                       r.exchangeBits = Big16(b + 6);
                                       r.signatureKind = b[8];
                                       r.exchangeKind = b[9];
                                       return r;
                                   });
}

// All eight bytes of an entry are used. The file order matters to the callers, as GetKeyReference
// takes the first entry that fits and GetContainerKeyInfo may fall back to the entry at the
// container's own position.
std::vector<PrimeMdKeyMapEntry> ParsePrimeMdKeyMap(const uint8_t* bytes, uint64_t length)
{
    return Records<PrimeMdKeyMapEntry>(bytes, length, kKeyMapEntrySize, 0,
                                       [](const uint8_t* b)
                                       {
                                           PrimeMdKeyMapEntry r;
                                           r.kind = b[0];
                                           r.reference = b[1];
                                           r.container = b[2];
                                           r.algorithm = b[3];
                                           r.purpose = b[4];
                                           r.bits = Big16(b + 5);
                                           r.pin = b[7];
                                           return r;
                                       });
}

// Reads at most kPrimeMdCredentials records. The index in the result is the credential number that
// GetCredentialIndex hands out and that credentialMask counts in bits, so absent credentials keep
// their place and are told apart by present being 0.
std::vector<PrimeMdCredential> ParsePrimeMdCredentials(const uint8_t* bytes, uint64_t length)
{
    return Records<PrimeMdCredential>(bytes, length, kCredentialSize, kCredentialSize * kPrimeMdCredentials,
                                      [](const uint8_t* b)
                                      {
                                          PrimeMdCredential r;
                                          r.present = b[0];
                                          r.kind = b[2];
                                          r.unblockMask = b[3];
                                          r.useMode = b[4];
                                          return r;
                                      });
}

// The cap is the same number of entries as for the credentials. Only bytes 1, 2, 3 and 12 of the
// 14 are taken over.
std::vector<PrimeMdPinPolicy> ParsePrimeMdPolicies(const uint8_t* bytes, uint64_t length)
{
    return Records<PrimeMdPinPolicy>(bytes, length, kPolicySize, kPolicySize * kPrimeMdCredentials,
                                     [](const uint8_t* b)
                                     {
                                         PrimeMdPinPolicy r;
                                         r.minimum = b[1];
                                         r.maximum = b[2];
                                         r.charset = b[3];
                                         r.unblock = b[12];
                                         return r;
                                     });
}

std::vector<PrimeMdFileEntry> ParsePrimeMdFileList(const uint8_t* bytes, uint64_t length, uint8_t* used)
{
    *used = 0;
    CCardTlvReader reader(bytes, length);
    const uint8_t* count = nullptr;
    // An empty file gives an empty list with used at 0. Passing this test also means that length
    // is at least 1, which the length - 1 below depends on.
    if (!reader.Take(1, &count))
        return {};
    *used = count[0];
    // The number of entries comes from the file's length, not from the count byte, which is only
    // reported through used. A file of 43 bytes gives two entries (1 + 2 * 21) whatever its first
    // byte says. Entries with file id 0 stay in the list, and the find methods skip them.
    return Records<PrimeMdFileEntry>(bytes + 1, length - 1, kFileEntrySize, 0,
                                     [](const uint8_t* b)
                                     {
                                         PrimeMdFileEntry r;
                                         r.fileId = Big16(b);
                                         r.size = Big16(b + 2);
                                         r.name = Name8(b + 4);
                                         r.directory = Name8(b + 12);
                                         r.flags = b[20];
                                         return r;
                                     });
}

std::string ParsePrimeMdTokenInfo(const uint8_t* bytes, uint64_t length)
{
    CCardTlvReader reader(bytes, length);
    const uint8_t* b = nullptr;
    // The length must be exactly 34 and the two header bytes must be 1 and 32. Anything else gives
    // an empty label, which the caller cannot tell from a label made up of blanks.
    if (length != kTokenInfoSize || !reader.Take(kTokenInfoSize, &b) || b[0] != 1 || b[1] != 32)
        return "";
    std::string label(reinterpret_cast<const char*>(b + 2), 32);
    const size_t end = label.find_last_not_of(' ');
    return end == std::string::npos ? "" : label.substr(0, end + 1);
}

bool ParsePrimeMdDataRecord(const uint8_t* bytes, uint64_t length, PrimeMdDataRecord* record)
{
    *record = PrimeMdDataRecord();
    CCardTlvReader outer(bytes, length);
    CardTlvElement sequence;
    // Only the first element is looked at, and it must be a sequence. Bytes after it are not read.
    if (!outer.Next(&sequence) || sequence.tag != 0x30)
        return false;
    CCardTlvReader items(sequence.value, sequence.length);
    CardTlvElement item;
    // The items may come in any order, and a repeated tag overwrites the earlier value. A broken
    // element fails the whole record; the fields read before it stay set, but loaded remains at
    // its default.
    while (items.Remaining() != 0)
    {
        if (!items.Next(&item))
            return false;
        const std::vector<uint8_t> value(item.value, item.value + item.length);
        uint32_t number = 0;
        if (item.tag == 0x80 || item.tag == 0x81)
        {
            // Five bytes are let through so that a 32-bit number may carry a leading zero byte, as
            // DER adds when the top bit is set. 00 FF FF FF FF gives 0xFFFFFFFF, since the first
            // byte is shifted out. An empty item gives 0.
            if (item.length > 5)
                return false;
            for (uint64_t i = 0; i < item.length; ++i)
                number = number << 8 | item.value[i];
        }
        switch (item.tag)
        {
        case 0x80:
            record->objectNumber = number;
            break;
        case 0x81:
            record->flags = number;
            break;
        case 0x82:
            record->application = value;
            break;
        case 0x83:
            record->objectId = value;
            break;
        case 0x84:
            record->label = value;
            break;
        case 0x85:
            record->value = value;
            break;
        default:
            break;
        }
    }
    record->loaded = true;
    return true;
}

std::vector<PrimeMdLabels> ParsePrimeMdLabels(const uint8_t* bytes, uint64_t length)
{
    std::vector<PrimeMdLabels> out;
    CCardTlvReader file(bytes, length);
    CardTlvElement sequence;
    // A malformed element ends the loop, and the label sets read before it are still returned.
    while (file.Remaining() != 0 && file.Next(&sequence))
    {
        if (sequence.tag != 0x30)
            continue;
        CCardTlvReader items(sequence.value, sequence.length);
        CardTlvElement item;
        // The container index must come first, as an octet string of one byte. A sequence without
        // it is skipped as a whole, because its labels could not be assigned to a container.
        if (!items.Next(&item) || item.tag != 0x04 || item.length != 1)
            continue;
        PrimeMdLabels labels;
        labels.index = item.value[0];
        // The labels are optional but must come in rising tag order. 80 then 82 fills the private
        // key and certificate labels and leaves the public key label empty. With 82 then 80 the
        // loop stops at the 80, and the set is kept with what it has.
        uint32_t next = 0x80;
        while (items.Remaining() != 0 && items.Next(&item))
        {
            if (item.tag < next || item.tag > 0x82)
                break;
            next = item.tag + 1;
            const std::string text(reinterpret_cast<const char*>(item.value), item.length);
            (item.tag == 0x80   ? labels.privateKey
             : item.tag == 0x81 ? labels.publicKey
                                : labels.certificate) = text;
        }
        out.push_back(labels);
    }
    return out;
}

bool PrimeMdShortSerial(const std::string& serial, uint32_t setting, std::string* out)
{
    uint8_t d[8];
    // Setting 0 turns the short form off. The serial must be exactly 16 hex digits that decode to
    // 8 bytes; otherwise out is left alone.
    if (setting == 0 || serial.size() != 16 || HexDecodeStrict(serial.data(), 16, d, sizeof d) != 8)
        return false;
    // MD5 is taken over 12 bytes made from the 8 of the serial: its second half, its first half
    // and its second half again. The order decides the result, so changing it would give every
    // card a different short serial.
    const uint8_t twelve[12] = {d[4], d[5], d[6], d[7], d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]};
    uint8_t digest[16];
    CK_ULONG length = sizeof digest;
    if (!DigestMd5Of12(twelve, digest, length) || length < 8)
        return false;
    // Setting 1 keeps 4 digest bytes, which makes 8 hex digits; the other settings keep 8 bytes
    // and make 16. The text buffer has room for those 16 and a terminator.
    const size_t kept = setting == 1 ? 4 : 8;
    char text[17] = {};
    HexEncode(digest, kept, text, sizeof text);
    *out = std::string(text, 2 * kept);
    return true;
}

// ---- Roles -------------------------------------------------------------------------------

uint8_t CProfilePrimeMD::GetCredentialIndex(uint8_t pinType)
{
    // The role table is built on the first call and reused while rolesKnown is set. The
    // credentials and the key map must therefore be loaded before that call, and a later change to
    // them shows only after rolesKnown is cleared.
    if (!rolesKnown)
    {
        rolesKnown = true;
        roles.fill(kPrimeMdNone);
        if (uniquePinPurpose < 0)
            uniquePinPurpose = CardSwitch(profile_settings::kPrimeMdUniquePinPurpose) ? 1 : 0;
        size_t pinRoles = 0;
        // The PIN roles are filled in the order of the credentials. With neither a key map nor the
        // unique setting, present credentials of kinds 1, 4, 6 and 1 give credential 0 to the
        // first PIN, 1 to the administrator, 2 to the PUK and 3 to the second PIN.
        for (size_t n = 0; n < credentials.size() && n < kPrimeMdCredentials; ++n)
        {
            const PrimeMdCredential& c = credentials[n];
            if (c.present == 0)
                continue;
            if (c.kind == 4)
            {
                // The first credential of this kind wins, and later ones are passed over without
                // using up a PIN role. The PUK below is handled the same way.
                if (roles[kRoleAdministrator] == kPrimeMdNone)
                    roles[kRoleAdministrator] = static_cast<uint8_t>(n);
                continue;
            }
            if (c.kind == 6)
            {
                if (roles[kRolePuk] == kPrimeMdNone)
                    roles[kRolePuk] = static_cast<uint8_t>(n);
                continue;
            }
            if (pinRoles >= 4)
                continue;
            if (uniquePinPurpose > 0)
            {
                bool same = false;
                for (size_t k = 0; k < pinRoles && k < credentials.size(); ++k)
                    same = same || (credentials[k].present != 0 && credentials[k].kind == c.kind);
                if (same)
                    continue;
            }
            if (HasKeyMap() && pinRoles >= 1)
            {
                // Only a role the key map names: the second (PIN byte 4).
                bool named = false;
                // The match needs pinRoles to be 1, so a card with a key map gets two PIN roles at
                // most and a third PIN credential is dropped.
                for (const PrimeMdKeyMapEntry& e : keyMap)
                    named = named || (pinRoles == 1 && e.pin == 4);
                if (!named)
                    continue;
            }
            roles[pinRoles++] = static_cast<uint8_t>(n);
        }
    }
    // The unblock bit is tested first, so a user PIN type combined with it leads to the PUK and
    // not to that PIN. A role without a credential returns kPrimeMdNone.
    size_t role;
    if ((pinType & CARD_PIN_UNBLOCK) != 0)
        role = kRolePuk;
    else if (pinType == CARD_PIN_USER1)
        role = kRolePin1;
    else if (pinType == CARD_PIN_USER2)
        role = kRolePin2;
    else if (pinType == CARD_PIN_USER3)
        role = kRolePin3;
    else if (pinType == CARD_PIN_USER4)
        role = kRolePin4;
    else if (pinType == CARD_PIN_SO)
        role = kRoleAdministrator;
    else
        return kPrimeMdNone;
    return roles[role];
}

bool CProfilePrimeMD::IsSingleUse(uint8_t pinType)
{
    // A nonzero setting replaces what the card says. It is a mask of PIN types, and the exact
    // comparison comes first so that a type with further bits, such as the unblock flag, does not
    // match by a shared bit.
    if (singleUsePin != 0)
        return (pinType == CARD_PIN_USER1 || pinType == CARD_PIN_USER2 || pinType == CARD_PIN_USER3 ||
                pinType == CARD_PIN_USER4) &&
               (singleUsePin & pinType) != 0;
    const uint8_t n = GetCredentialIndex(pinType);
    return n < credentials.size() && credentials[n].kind == 1 && credentials[n].useMode == 3;
}

// ---- Key references and containers -------------------------------------------------------

uint8_t CProfilePrimeMD::GetKeyReference(size_t i, bool exchange, uint16_t bits, uint8_t pinType, bool* ec)
{
    if (HasKeyMap())
    {
        // With a key map the container index plays no part. The reference is that of the first
        // entry of kind 0 with the wanted PIN, purpose and size, while the search in
        // GetContainerKeyInfo goes by entries of other kinds. A result of 0 means that there is no
        // reference.
        const uint8_t wanted = pinType == CARD_PIN_USER2 ? 4 : 1;
        for (const PrimeMdKeyMapEntry& e : keyMap)
            if (e.pin == wanted && (e.purpose == 1) == !exchange && e.bits == bits && e.kind == 0)
            {
                *ec = e.algorithm == 1;
                return e.reference;
            }
        return 0;
    }
    *ec = IsEcSize(bits);
    // Major and minor are joined into one number for the comparison; 0x432 is major 4 with minor
    // 0x32, which is 50.
    if ((static_cast<unsigned>(versionMajor) << 8 | versionMinor) >= 0x432)
    {
        if (!IsEcSize(bits) && bits != 1024 && bits != 2048 && bits != 3072 && bits != 4096)
            return 0;
        // Each container has two neighbouring references, the even one for exchange and the odd
        // one for signature. Container 3 gives 0x16 and 0x17.
        return static_cast<uint8_t>(0x10 + 2 * i + (exchange ? 0 : 1));
    }
    if (badContainerKeyMapping < 0)
    {
        badContainerKeyMapping = CardSwitch(profile_settings::kPrimeMdBadContainerKeyMapping) ? 1 : 0;
        if (badContainerKeyMapping > 0)
            TraceWrite("ProfilePrimeMD - Use bad container key mapping");
    }
    uint8_t high[2];
    if (!OlderNibble(bits, IsEcSize(bits), &high[0], &high[1]))
        return 0;
    // The older references count containers from 1, or from 0 with the setting. An RSA 2048
    // exchange key in container 2 has reference 0x33, or 0x32 with the setting. The mask keeps the
    // number out of the high nibble, which stands for size and use.
    const size_t m = badContainerKeyMapping > 0 ? 0 : 1;
    return static_cast<uint8_t>(high[exchange ? 0 : 1] | ((i + m) & 0x0F));
}

bool CProfilePrimeMD::GetContainerKeyInfo(size_t i, PrimeMdContainerKey* key)
{
    if (i >= containers.size())
        return false;
    const ContainerMapRecord& record = containers[i];
    *key = PrimeMdContainerKey();
    // When a container has both sizes, the exchange key is the one reported. A container with
    // neither size has no key and gives false.
    if (record.exchangeBits != 0)
    {
        key->exchange = true;
        key->bits = record.exchangeBits;
    }
    else if (record.signatureBits != 0)
    {
        key->exchange = false;
        key->bits = record.signatureBits;
    }
    else
        return false;
    const PrimeMdKeyInfo info = i < keyInfo.size() ? keyInfo[i] : PrimeMdKeyInfo();
    if (HasKeyMap())
    {
        // An entry that names the container is preferred, and the entry at position i is the
        // fallback. The pointer refers into keyMap and is used only within this block.
        const PrimeMdKeyMapEntry* entry = nullptr;
        for (const PrimeMdKeyMapEntry& e : keyMap)
            if (e.kind != 0 && e.container == i)
            {
                entry = &e;
                break;
            }
        if (entry == nullptr && i < keyMap.size())
            entry = &keyMap[i];
        if (entry == nullptr)
            return false;
        key->reference = entry->reference;
        key->ec = entry->algorithm == 1;
        key->pinType = entry->pin == 4 ? CARD_PIN_USER2 : CARD_PIN_USER1;
    }
    else
    {
        key->pinType = 0;
        // The container's PIN is the one whose credential number is the single bit set in
        // credentialMask: mask 0x04 stands for credential 2. A mask with several bits matches no
        // type here and goes to the fallback below.
        for (uint8_t type : {CARD_PIN_USER1, CARD_PIN_USER2, CARD_PIN_USER3, CARD_PIN_USER4})
        {
            const uint8_t n = GetCredentialIndex(type);
            if (n != kPrimeMdNone && (1u << n) == info.credentialMask)
            {
                key->pinType = type;
                break;
            }
        }
        if (key->pinType == 0)
            key->pinType = info.credentialMask == 1 ? CARD_PIN_USER1 : CARD_PIN_USER2;
        // The reference depends on the PIN type when there is a key map, so the type is settled
        // first. This call also sets key->ec, which the choice of flags below reads.
        key->reference = GetKeyReference(i, key->exchange, key->bits, key->pinType, &key->ec);
        if (key->reference == 0)
            return false;
    }
    uint64_t flags;
    if (key->ec)
        flags = key->exchange ? 0x48000000 : 0x08000000;
    else
        flags = key->exchange ? 0x3C000000 : 0x18000000;
    // The PIN type goes into the flags as it is, beside the usage bits.
    flags |= 0x50000 | key->pinType;
    if (IsSingleUse(key->pinType))
        flags |= kObjectAlwaysAuthenticate;
    if (!info.Protected())
        flags |= kObjectModifiable;
    key->flags = flags;
    // The ids are worked out from the container names once and then kept. A different number of
    // containers discards them all; otherwise a kept id stays in use while its mark in m_idKnown
    // is set.
    if (m_ids.size() != containers.size())
    {
        m_ids.assign(containers.size(), {});
        m_idKnown.assign(containers.size(), 0);
    }
    if (m_idKnown[i] == 0)
    {
        if (!PrimeMdIdFromName(record.NameText(), &m_ids[i]))
            return false;
        m_idKnown[i] = 1;
    }
    key->id = m_ids[i];
    if ((record.flags & kContainerValid) != 0)
        key->certificateFile = GetCertificateFileId(i, key->exchange, false);
    return true;
}

uint16_t CProfilePrimeMD::GetCertificateFileId(size_t i, bool exchange, bool create)
{
    const std::string name = std::string(exchange ? "kxc" : "ksc") + IndexDigits(i, decimalKeyIndex);
    if (const PrimeMdFileEntry* entry = FindFile("mscp", name))
        return entry->fileId;
    // The limit of 99 keeps the index at two digits in both notations. A file that is already
    // listed was returned above, so a new id is made up only when the caller asks to create one.
    if (!create || i > 99)
        return 0;
    // Container 5 gets 0xC005 for an exchange certificate and 0xC105 for a signature one. With the
    // index at 99 or below the two ranges cannot meet.
    return static_cast<uint16_t>((exchange ? 0xC000 : 0xC100) + i);
}

// Directory and name are compared without regard to case, and entries with file id 0 are skipped.
// The result points into fileList, so it must not be used after that list changes.
const PrimeMdFileEntry* CProfilePrimeMD::FindFile(const char* directory, const std::string& name) const
{
    for (const PrimeMdFileEntry& e : fileList)
        if (e.fileId != 0 && strcasecmp(e.directory.c_str(), directory) == 0 &&
            strcasecmp(e.name.c_str(), name.c_str()) == 0)
            return &e;
    return nullptr;
}

const PrimeMdFileEntry* CProfilePrimeMD::FindFileId(uint16_t fileId) const
{
    // The test for 0 also means that asking for id 0 finds nothing, so an unset id does not match
    // an unused entry.
    for (const PrimeMdFileEntry& e : fileList)
        if (e.fileId != 0 && e.fileId == fileId)
            return &e;
    return nullptr;
}
