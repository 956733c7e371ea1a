// Recognition, construction, mechanisms, status words, the selection of
// applications and files, the serial number, GET DATA, the key SDO headers
// and the access rules of the IAS ECC family (see CCardECC.h).
#include "pkcs11/cards/iasecc/CCardECC.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/CardTlv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Talks to the card by APDU: the commands here go out through Command, which turns the status word
// into a CK_RV, so helpers above it test only return codes unless they need the raw word.
// Selecting a file or application reads the control parameters in the answer and leaves size and
// access conditions in members that describe the latest successful selection. The first
// application selected is remembered, and the serial number code goes back to it after reading a
// file under the master file. Access rights are translated both ways by one pair of functions, for
// writing headers of new files and for reading the rules of existing keys.
const CardAtrEntry kIasEcc[] = {
    {"3B7F9600000031B8644070141073940180829000", "Gemalto", "IAS ECC", 1, 10, 0},
    {"3BDD18008131FE4580F9A000000077010800079000FE", "Oberthur", "IAS ECC", 1, 10, 0},
    {"3B8B80010031C064B0FC100000900053", "Oberthur", "IAS ECC", 1, 10, 0},
    {"3BDF96008031FE450031B8640429ECC173940180829000DA", "Oberthur", "IAS ECC", 1, 10, 0},
    {"3BFA9600008031FE450031C8239752270F9000C1", "Oberthur", "IAS ECC", 1, 10, 0},
    {"3BDF960080B1FE451F8380F9A000000077010800072353454389", "Oberthur", "IAS ECC", 1, 10, 0},
    {"3BDF960080B1FE451F830031C0640C610100235345430F90004F", "Oberthur", "IAS ECC", 2, 0, 0},
    {"3BDF960080B1FE451F830031C0640C6101002353454307", "Oberthur", "IAS ECC", 2, 0, 0},
    {"3BDD960080B1FE451F830031C0640C6101000F23534543DD", "Oberthur", "IAS ECC", 2, 0, 0},
    {"3BDD96008131FE4580F9A00000007701080007900070", "Oberthur", "IAS ECC", 2, 0, 0},
    {"3BDD96008031FE450031B8640429ECC1739401808248", "Oberthur", "IAS ECC", 2, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

namespace
{

// Upper bound for readChunk and writeChunk, whatever larger transfer the reader offers.
constexpr uint64_t kEccChunkLimit = 231;
// Tag, length and at most ten value bytes: 2 + 10 = 12.
constexpr uint64_t kEccSerialFileRoom = 12;

// Where the family answers otherwise than the ISO table of the card base:
// 63C0 is a blocked PIN, a file that exists already is its own result.
constexpr CardStatusWordRow kIasEccStatusWords[] = {
    {0x63C0, 0xFFFF, CKR_PIN_LOCKED, "Verification failed, no try left"},
    {0x6A89, 0xFFFF, CARD_RV_OBJECT_EXISTS, "File already exists"},
    // A value of the wrong length: of a PIN, for the commands that carry
    // one.
    {0x6700, 0xFFFF, CKR_PIN_LEN_RANGE, "Wrong length"},
    // The base table's 9Fxx, 6983, 98x0, memory and 63xx rows hold too.
};

// The union over all variants of the family. GetMechanismInfo refuses OAEP and the three EC
// mechanisms on cards it does not count as modern, so a mechanism added here needs a case there
// too.
constexpr CK_MECHANISM_TYPE kEccMechanisms[] = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_RSA_PKCS_OAEP,
                                                CKM_EC_KEY_PAIR_GEN,       CKM_ECDSA,    CKM_ECDH1_DERIVE};

} // namespace

// ---- Construction ----------------------------------------------------------------------

CCardECC::CCardECC(CReader* cardReader, const uint8_t* atrBytes, uint64_t atrLength) : CCard(cardReader)
{
    // Without ATR bytes these defaults stay, and version 1.10 keeps the EC mechanisms and OAEP off
    // in GetMechanismInfo.
    typeCode = CARD_TYPE_IASECC;
    manufacturer = "European Union";
    model = "IAS ECC";
    versionMajor = 1;
    versionMinor = 10;
    // The table is handed over without a count, so its closing row of null pointers marks the end;
    // new rows belong before it.
    if (atrBytes != nullptr)
        ApplyAtrTableEntry(kIasEcc, atrBytes, atrLength);
    ResetTransferSizes();
}

CCardECC::~CCardECC()
{
    // The wipe goes through SecureWipe because a plain memset on an object about to end may be
    // dropped as a dead store.
    SecureWipe(defaultResponse, sizeof defaultResponse);
    SecureWipe(&channel, sizeof channel);
}

void CCardECC::ResetTransferSizes()
{
    // A missing reader or a maximum of 0 counts as 255, which the limit then lowers to 231. A
    // reader with a maximum of 128 keeps 128.
    const uint64_t transfer = reader != nullptr && reader->maxTransfer != 0 ? reader->maxTransfer : 255;
    readChunk = std::min(transfer, kEccChunkLimit);
    writeChunk = readChunk;
}

// ---- Mechanisms and status words -----------------------------------------------------------

CK_RV CCardECC::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    return ListAcceptedMechanisms(kEccMechanisms, sizeof kEccMechanisms / sizeof kEccMechanisms[0], list,
                                  count);
}

CK_RV CCardECC::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The one test that opens OAEP and elliptic curves: major version 2 or later and no Gemalto
    // flavour. Both members must be settled before a caller asks.
    const bool modern = gemaltoFlavour == 0 && versionMajor >= 2;
    // RSA modulus sizes in bits; the EC cases below replace them with curve sizes.
    CK_ULONG minimum = 1024;
    CK_ULONG maximum = 3072;
    CK_FLAGS flags = 0;
    switch (mechanism)
    {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
        // CKF_HW with CKF_GENERATE_KEY_PAIR.
        flags = 0x10001;
        break;
    case CKM_RSA_PKCS:
        flags = 0x67B01;
        break;
    case CKM_RSA_PKCS_OAEP:
        if (!modern)
            return CKR_MECHANISM_INVALID;
        flags = 0x67B01;
        break;
    case CKM_EC_KEY_PAIR_GEN:
    case CKM_ECDSA:
    case CKM_ECDH1_DERIVE:
        if (!modern)
            return CKR_MECHANISM_INVALID;
        minimum = 256;
        maximum = 521;
        // Each EC mechanism gets CKF_HW plus its own use: key pair generation, sign and verify
        // (0x2801), or derive (0x80001).
        flags = mechanism == CKM_EC_KEY_PAIR_GEN ? 0x10001 : mechanism == CKM_ECDSA ? 0x2801 : 0x80001;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    info->ulMinKeySize = minimum;
    info->ulMaxKeySize = maximum;
    info->flags = flags;
    // Works on info, so it has to follow the storing of the sizes.
    LimitKeySizes(mechanism, info);
    return CKR_OK;
}

CK_RV CCardECC::CheckStatusWord(uint16_t statusWord)
{
    return CardMapStatusWord(kIasEccStatusWords, statusWord);
}

// ---- Commands -----------------------------------------------------------------------------

CK_RV CCardECC::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                        uint64_t dataLength, uint8_t* output, uint64_t* outputLength, uint16_t* sw,
                        uint32_t timeout)
{
    // A local word lets the status be checked even when the caller passes no sw. The caller's copy
    // is stored before any return, so the raw word is there also when the mapped result is an
    // error. A failure of the exchange itself comes back unchanged, ahead of any reading of the
    // word.
    uint16_t word = 0;
    const CK_RV rv = SendCommand(cla, ins, p1, p2, data, dataLength, output, outputLength, &word, timeout);
    if (sw != nullptr)
        *sw = word;
    if (rv != CKR_OK)
        return rv;
    return CheckStatusWord(word);
}

CK_RV CCardECC::SensitiveCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                                 uint64_t dataLength)
{
    // The flag must cover just this one exchange. It is put back to its earlier value, not
    // cleared, so a caller that had already raised it keeps it raised.
    const uint8_t before = sensitiveCommand;
    sensitiveCommand = 1;
    const CK_RV rv = Command(cla, ins, p1, p2, data, dataLength, nullptr, nullptr, nullptr);
    sensitiveCommand = before;
    return rv;
}

CK_RV CCardECC::FetchResponse(uint16_t* sw, uint8_t* output, uint64_t capacity, uint64_t* used)
{
    // 61xx says that xx more bytes wait on the card, and each GET RESPONSE may end in another
    // 61xx, hence the loop. It also ends when the buffer is full; the result is then still CKR_OK
    // and *sw keeps the 61xx.
    while ((*sw >> 8) == 0x61 && *used < capacity)
    {
        // 00 in the low byte stands for 256. With a capacity of 600, 256 bytes used and the word
        // 6110, the next request is for min(344, 16) = 16 bytes, and *used becomes 272 once they
        // arrive.
        const uint64_t announced = (*sw & 0xFF) == 0 ? 256 : (*sw & 0xFF);
        uint64_t got = std::min(capacity - *used, announced);
        const CK_RV rv = Command(0x00, 0xC0, 0x00, 0x00, nullptr, 0, output + *used, &got, sw);
        if (rv != CKR_OK)
            return rv;
        *used += got;
    }
    return CKR_OK;
}

CK_RV CCardECC::SetEnvironment(uint8_t crt, uint8_t keyReference, uint8_t algorithm)
{
    // MANAGE SECURITY ENVIRONMENT data: tag 84 carries the key reference and tag 80 the algorithm,
    // one byte each. Key 81 with algorithm 02 gives 84 01 81 80 01 02. The crt byte goes into P2
    // and picks the control reference template that is set.
    const uint8_t data[] = {0x84, 0x01, keyReference, 0x80, 0x01, algorithm};
    return Command(0x00, 0x22, 0x41, crt, data, sizeof data, nullptr, nullptr, nullptr);
}

// ---- Selection -------------------------------------------------------------------------------

CK_RV CCardECC::SendSelect(uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t length, uint8_t* answer,
                           uint64_t* got)
{
    uint16_t sw = 0;
    // *got is the room on entry and the answer's length on return, so the room has to be saved
    // before the first command overwrites it.
    const uint64_t capacity = *got;
    CK_RV rv = Command(classByte, 0xA4, p1, p2, data, length, answer, got, &sw);
    if (rv != CKR_OK)
        return rv;
    // Some answers hold only a status word that announces the data, as 61xx or 9Fxx. They are
    // fetched here with the same class byte as the SELECT, cut to the caller's room: 6120 asks for
    // 32 bytes.
    if (*got == 0 && ((sw >> 8) == 0x61 || (sw >> 8) == 0x9F))
    {
        *got = std::min<uint64_t>(capacity, (sw & 0xFF) == 0 ? 256 : (sw & 0xFF));
        rv = Command(classByte, 0xC0, 0x00, 0x00, nullptr, 0, answer, got, &sw);
    }
    return rv;
}

void CCardECC::TakeControlParameters(const uint8_t* answer, uint64_t length)
{
    // The compact rule's access-mode byte names the operations whose
    // conditions follow, from bit 7 down: read (bit 1) comes last, update
    // (bit 2) before it.
    const auto takeRule = [this](const CardTlvElement& rule)
    {
        if (rule.length < 1)
            return;
        const uint8_t mode = rule.value[0];
        uint64_t at = 1;
        // The position in the rule advances only for set bits. In 7B 00 FF FF FF 12 00 the mode 7B
        // has the bits 40, 20, 10, 08, 02 and 01, so the update condition is the fifth one, 12,
        // and the read condition the sixth, 00.
        for (uint8_t bit = 0x40; bit != 0; bit >>= 1)
        {
            if ((mode & bit) == 0)
                continue;
            // The mode names more operations than there are conditions: stop before reading past
            // the value, leaving the remaining members as the caller set them.
            if (at >= rule.length)
                return;
            if (bit == 0x02)
                updateCondition = rule.value[at];
            else if (bit == 0x01)
                readCondition = rule.value[at];
            ++at;
        }
    };
    // The first compact rule wins, whether it stands directly among the fields or inside the A1
    // template; later ones are skipped.
    bool ruleSeen = false;
    CCardTlvReader fields = CardControlFields(answer, length);
    CardTlvElement element;
    while (fields.Next(&element))
    {
        // The size is two bytes, high byte first: 01 00 is 256. A size field of another length is
        // ignored.
        if (element.tag == 0x80 && element.length == 2)
            fileSize = static_cast<uint64_t>(element.value[0]) << 8 | element.value[1];
        else if (element.tag == 0x8C && !ruleSeen)
        {
            takeRule(element);
            ruleSeen = true;
        }
        else if (element.tag == 0xA1 && !ruleSeen)
        {
            // The security attributes template: the compact rule inside.
            CCardTlvReader rules(element.value, element.length);
            CardTlvElement rule;
            // Only 8C is looked for, so the 9C twin that FormatAccessRules can add does not matter
            // here.
            while (rules.Next(&rule))
                if (rule.tag == 0x8C)
                {
                    takeRule(rule);
                    ruleSeen = true;
                    break;
                }
        }
    }
}

CK_RV CCardECC::SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response)
{
    // No name means the remembered application. If none has been selected yet there is nothing to
    // return to, and the call succeeds without sending a command.
    if (aid == nullptr || length == 0)
    {
        if (applicationIdLength == 0)
            return CKR_OK;
        aid = applicationId;
        length = applicationIdLength;
    }
    // Names longer than 32 bytes are refused before the copy.
    uint8_t name[32] = {};
    if (length > sizeof name)
        return CKR_ARGUMENTS_BAD;
    // The name may be the stored identifier itself.
    std::memcpy(name, aid, length);
    uint8_t answer[258] = {};
    uint64_t got = 256;
    const CK_RV rv = SendSelect(0x04, 0x04, name, length, answer, &got);
    if (rv != CKR_OK)
        return rv;
    // Only the first successful selection is remembered. Later ones change currentAid but not
    // applicationId, so a call without a name leads back to the first application.
    if (applicationIdLength == 0)
    {
        std::memcpy(applicationId, name, length);
        applicationIdLength = length;
    }
    currentAid.Assign(name, length);
    // Cleared first, so that conditions of a file selected earlier do not outlive an answer that
    // carries no rule.
    readCondition = 0;
    updateCondition = 0;
    if (got >= 7)
        TakeControlParameters(answer, got);
    if (response != nullptr && response->data != nullptr)
    {
        // response->length is the room on entry and the number of bytes copied on return; a longer
        // answer is cut without an error.
        const uint64_t copied = std::min(response->length, got);
        std::memcpy(response->data, answer, copied);
        response->length = copied;
    }
    return CKR_OK;
}

CK_RV CCardECC::SelectFile(CardPath* path, CardSpan* response, CardSpan* fci)
{
    // A path is a chain of two-byte identifiers, so an odd length cannot be one.
    if (path == nullptr || path->path == nullptr || path->length < 2 || path->length % 2 != 0)
        return CKR_ARGUMENTS_BAD;
    const uint8_t* bytes = path->path;
    const uint64_t length = path->length;
    uint8_t answer[258] = {};
    uint64_t got = 256;
    CK_RV rv = CKR_OK;
    uint8_t p1 = 0x02;
    const uint8_t* last = bytes;
    uint64_t lastLength = length;
    // A path from 3F00 is walked one identifier at a time. Any other path is sent whole in a
    // single SELECT relative to the current directory.
    const bool underMf = bytes[0] == 0x3F && bytes[1] == 0x00;
    if (underMf && length == 2)
        p1 = 0x00;
    else if (underMf && length >= 4)
    {
        // Stops before the last identifier. For 3F00 5015 4401 it selects 3F00 and 5015 as
        // directories (P1 01), and 4401 is left for the SELECT below, first as an elementary file
        // (P1 02). A step that fails here shows only through the result of that last SELECT.
        for (uint64_t at = 0; at + 2 < length; at += 2)
        {
            uint64_t ignored = 256;
            // The directories on the way: their answers are not checked.
            SendSelect(0x01, 0x04, bytes + at, 2, answer, &ignored);
        }
        last = bytes + length - 2;
        lastLength = 2;
    }
    rv = SendSelect(p1, 0x04, last, lastLength, answer, &got);
    // 6A82 is "file not found". Only that answer starts the second try, so other errors, such as a
    // refused access, reach the caller as they are.
    if (rv != CKR_OK && p1 == 0x02 && lastStatusWord == 0x6A82)
    {
        // The name may be a DF's.
        got = 256;
        // got had to be set to the full room again, because the failed SELECT used it for its own
        // result.
        rv = SendSelect(0x01, 0x04, last, lastLength, answer, &got);
    }
    if (rv != CKR_OK)
        return rv;
    // Reset only once the selection has succeeded; on failure the members still describe the file
    // before. path->size becomes 0 when the answer has no size field.
    fileSize = 0;
    readCondition = 0;
    updateCondition = 0;
    if (got > 6)
        TakeControlParameters(answer, got);
    path->size = fileSize;
    // Both outputs receive the same answer bytes, each cut to its own room, and either may be
    // null.
    for (CardSpan* out : {response, fci})
        if (out != nullptr && out->data != nullptr)
        {
            const uint64_t copied = std::min(out->length, got);
            std::memcpy(out->data, answer, copied);
            out->length = copied;
        }
    return CKR_OK;
}

// ---- The serial number -----------------------------------------------------------------------

CK_RV CCardECC::GetSerialNumber(char* text, uint64_t* length)
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Once found, the number is kept and later calls send nothing to the card. After a failed read
    // it stays empty, so the next call tries again.
    if (serialNumber.length == 0)
    {
        static const uint8_t kSerialFile[] = {0x3F, 0x00, 0xD0, 0x03};
        CardPath path;
        path.SetPath(kSerialFile, sizeof kSerialFile);
        uint8_t content[kEccSerialFileRoom] = {};
        CardSpan span{sizeof content, content};
        PinRecord none;
        if (ReadFile(&path, &span, &none, 0) == CKR_OK)
        {
            CCardTlvReader tlv(content, span.length);
            CardTlvElement serial;
            // The value must be 1 to 10 bytes long, which gives at most 20 hex digits and so fits
            // hex with its final null.
            if (tlv.Next(&serial) && serial.tag == 0x5A && serial.length <= 10 && serial.length != 0)
            {
                char hex[21] = {};
                // Each call writes two digits and a null, and the next one overwrites that null.
                for (uint64_t i = 0; i < serial.length; ++i)
                    std::snprintf(hex + 2 * i, 3, "%02X", serial.value[i]);
                uint64_t n = 2 * serial.length;
                // Trailing F digits are dropped as padding: 5A 05 12 34 56 78 9F becomes
                // "123456789". A value of F digits alone leaves nothing and counts as no serial
                // number.
                while (n > 0 && hex[n - 1] == 'F')
                    --n;
                if (n != 0)
                    serialNumber.Assign(reinterpret_cast<const uint8_t*>(hex), n);
            }
        }
        // The path starts at the master file, outside the application, so the remembered
        // application is selected again, also when the read failed. Its result does not affect the
        // serial number.
        SelectAID(nullptr, 0, nullptr);
    }
    if (serialNumber.length == 0)
    {
        TraceWrite("CardECC - Card serial number NOT available");
        return CKR_FUNCTION_FAILED;
    }
    // A null text is the length query. It returns CKR_BUFFER_TOO_SMALL with the needed length, not
    // CKR_OK, so callers have to expect that code. The text is copied without a closing null.
    if (text == nullptr || *length < serialNumber.length)
    {
        TraceWrite("CardECC - Card serial number buffer too small (%d bytes needed)",
                   static_cast<int>(serialNumber.length));
        *length = serialNumber.length;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(text, serialNumber.data, serialNumber.length);
    *length = serialNumber.length;
    return CKR_OK;
}

// ---- Data objects and key headers ---------------------------------------------------------------

CK_RV CCardECC::GetData(const uint8_t* tags, uint64_t tagLength, uint8_t* out, uint64_t* length)
{
    if (tags == nullptr || out == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Le at most 256 in the clear; the rest of a longer answer comes by
    // GET RESPONSE into the room left.
    const uint64_t capacity = *length;
    // With the secure channel on, the whole room is asked for at once; otherwise 600 bytes of room
    // start with a request for 256.
    uint64_t used = secureChannelOn != 0 ? capacity : std::min<uint64_t>(capacity, 256);
    uint16_t sw = 0;
    CK_RV rv = Command(classByte, 0xCB, 0x3F, 0xFF, tags, tagLength, out, &used, &sw);
    // used goes in as the count already received, so the further parts are appended behind the
    // first. On any failure the caller sees length 0, even if some bytes are already in out.
    if (rv == CKR_OK)
        rv = FetchResponse(&sw, out, capacity, &used);
    *length = rv == CKR_OK ? used : 0;
    return rv;
}

uint8_t CCardECC::ConditionForPin(uint8_t pinType)
{
    // The condition bytes differ between the flavours, so a byte has a meaning only together with
    // gemaltoFlavour: 13 is the first user PIN on a Gemalto card and unknown elsewhere.
    const bool gemalto = gemaltoFlavour != 0;
    switch (pinType)
    {
    case CARD_ACCESS_ALWAYS:
        return 0x00;
    case CARD_PIN_USER1:
        return gemalto ? 0x13 : 0x12;
    case CARD_PIN_USER2:
        return gemalto ? 0x16 : 0x14;
    case CARD_PIN_SO:
        return gemalto ? 0x34 : 0x33;
    default:
        // FF is "never" in the compact format, so an unknown type grants nothing.
        return 0xFF;
    }
}

uint8_t CCardECC::PinForCondition(uint8_t condition)
{
    if (condition == 0x00)
        return CARD_ACCESS_ALWAYS;
    // Searches with ConditionForPin itself, so the two directions cannot drift apart; a new PIN
    // type must be added to this list as well. An unknown condition gives 0, which ParseAccessRule
    // takes as no usable PIN.
    for (uint8_t type : {CARD_PIN_USER1, CARD_PIN_USER2, CARD_PIN_SO})
        if (ConditionForPin(type) == condition)
            return type;
    return 0;
}

uint8_t CCardECC::ParseAccessRule(const uint8_t* rule, uint64_t length, uint8_t* operations)
{
    if (operations != nullptr)
        *operations = 0;
    // The rule comes with its tag and length byte, and that length must match exactly: a mode byte
    // and at least one condition.
    if (rule == nullptr || length < 4 || rule[0] != 0x8C || static_cast<uint64_t>(rule[1]) + 2 != length)
        return 0;
    const uint8_t mode = rule[2];
    const uint8_t* conditions = rule + 3;
    const uint64_t count = length - 3;
    // The condition of each asked operation: the conditions follow the set
    // mode bits from 0x40 down.
    uint8_t found[3] = {0xFF, 0xFF, 0xFF};
    const uint8_t asked[3] = {0x40, 0x20, 0x10};
    uint64_t at = 0;
    // Bits outside the three asked for still use up a condition, so at advances for them too. The
    // bound on at covers a rule with fewer conditions than mode bits.
    for (uint8_t bit = 0x40; bit != 0 && at < count; bit >>= 1)
    {
        if ((mode & bit) == 0)
            continue;
        for (int i = 0; i < 3; ++i)
            if (asked[i] == bit)
                found[i] = conditions[at];
        ++at;
    }
    // The first condition other than FF decides the PIN, in the order 40, 20, 10. If that one is
    // unknown the whole rule is given up, even when a later condition is known.
    uint8_t pinType = 0;
    for (uint8_t condition : found)
        if (condition != 0xFF)
        {
            pinType = PinForCondition(condition);
            break;
        }
    if (pinType == 0)
        return 0;
    // Only operations under that same PIN are reported. On a card without the Gemalto flavour, 8C
    // 04 70 12 12 14 gives the first user PIN with mask 60; operation 10 belongs to the second PIN
    // and is left out.
    uint8_t mask = 0;
    for (int i = 0; i < 3; ++i)
        if (found[i] != 0xFF && PinForCondition(found[i]) == pinType)
            mask |= asked[i];
    if (operations != nullptr)
        *operations = mask;
    return pinType;
}

CK_RV CCardECC::GetKeyInfo(uint8_t reference, uint8_t* pinType, uint64_t* bits, uint8_t* operations)
{
    if (pinType == nullptr || bits == nullptr || operations == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pinType = 0;
    *bits = 0;
    *operations = 0;
    // kr is the last byte of the three-byte tag BF 90 kr, where a set high bit would announce yet
    // another tag byte, so only the low seven bits are used.
    const uint8_t kr = reference & 0x7F;
    // The length bytes are fixed by hand and nested: 70 04 covers BF 90 kr 80, and 4D 06 covers
    // that with its own two bytes. The other list asks for A0 inside the object, two bytes more,
    // so each outer length grows by 2.
    uint8_t gemaltoList[] = {0x4D, 0x06, 0x70, 0x04, 0xBF, 0x90, kr, 0x80};
    uint8_t otherList[] = {0x4D, 0x08, 0x70, 0x06, 0xBF, 0x90, kr, 0x02, 0xA0, 0x80};
    const bool gemalto = gemaltoFlavour != 0;
    uint8_t answer[256] = {};
    uint64_t got = sizeof answer;
    if (GetData(gemalto ? gemaltoList : otherList, gemalto ? sizeof gemaltoList : sizeof otherList, answer,
                &got) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    // 70 { BF 90 kr { A0 { ... 80 02 size ... A1 { 8C rule } } } }
    CCardTlvReader outer(answer, got);
    CardTlvElement element;
    if (!outer.Next(&element) || element.tag != 0x70)
        return CKR_FUNCTION_FAILED;
    CCardTlvReader sdo(element.value, element.length);
    const uint8_t* tag = nullptr;
    uint64_t sdoLength = 0;
    // The tag is compared as three raw bytes, which also proves that the answer is for the key
    // asked for. The length is checked against what remains before a reader is set on that range.
    if (!sdo.Take(3, &tag) || tag[0] != 0xBF || tag[1] != 0x90 || tag[2] != kr || !sdo.Length(&sdoLength) ||
        sdoLength > sdo.Remaining())
        return CKR_FUNCTION_FAILED;
    CCardTlvReader inner(element.value + sdo.Offset(), sdoLength);
    if (!inner.Next(&element) || element.tag != 0xA0)
        return CKR_FUNCTION_FAILED;
    CCardTlvReader header(element.value, element.length);
    while (header.Next(&element))
    {
        // The size is in bytes and reported in bits: 01 00 is 256 bytes, so 2048.
        if (element.tag == 0x80 && element.length == 2)
            *bits = (static_cast<uint64_t>(element.value[0]) << 8 | element.value[1]) * 8;
        else if (element.tag == 0xA1)
        {
            CCardTlvReader rules(element.value, element.length);
            CardTlvElement rule;
            // Takes the first rule with a mode byte and at least four conditions. Stepping back
            // two bytes from the value presumes a one-byte length; with a longer length form the
            // parser would meet another byte than 8C and return 0.
            while (rules.Next(&rule))
                if (rule.tag == 0x8C && rule.length > 4)
                {
                    // The rule with its tag and length, as the parser takes it.
                    const uint8_t* whole = rule.value - 2;
                    *pinType = ParseAccessRule(whole, rule.length + 2, operations);
                    break;
                }
        }
    }
    // Size, PIN and operations must all have been found. The outputs may be partly filled when
    // this fails, so they count only with CKR_OK.
    return *pinType != 0 && *bits != 0 && *operations != 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// ---- File control parameters ---------------------------------------------------------------------

uint64_t CCardECC::FormatAccessRules(bool df, const CardAccessList* access, uint8_t* out)
{
    // Without an access list the conditions come from a default-constructed one.
    const CardAccessList none;
    const CardAccessList& a = access != nullptr ? *access : none;
    // A mode byte, then one condition for each of its six set bits from 40 down. For a file (7B)
    // the last two are update and read, the places where TakeControlParameters finds them. For a
    // directory (7E) access[4] goes with bit 40 and access[1] with bit 04. The number of
    // conditions must follow any change of the mode.
    const uint8_t rule[7] = {
        static_cast<uint8_t>(df ? 0x7E : 0x7B),
        df ? ConditionForPin(a.access[4]) : static_cast<uint8_t>(0x00),
        0xFF,
        0xFF,
        0xFF,
        ConditionForPin(a.access[1]),
        df ? static_cast<uint8_t>(0xFF) : ConditionForPin(a.access[0]),
    };
    uint64_t at = 0;
    out[at++] = 0xA1;
    // One rule takes 2 + 7 = 9 bytes. The Oberthur flavour gets the same rule again under 9C, so
    // 18, and the function then writes 20 bytes in all.
    out[at++] = oberthurFlavour != 0 ? 18 : 9;
    for (uint8_t tag : {0x8C, 0x9C})
    {
        if (tag == 0x9C && oberthurFlavour == 0)
            break;
        out[at++] = tag;
        out[at++] = sizeof rule;
        std::memcpy(out + at, rule, sizeof rule);
        at += sizeof rule;
    }
    return at;
}

CK_RV CCardECC::FormatFileHeader(bool df, const uint8_t fileId[2], uint64_t size, const uint8_t* name,
                                 uint64_t nameLength, const CardAccessList* access, uint8_t* out,
                                 uint64_t capacity, uint64_t* length)
{
    // 64 bytes cover the longest header: 2 + 7 for the start, 18 for a full name, 20 for the rules
    // and 3 for the life cycle make 50. The parts below therefore write without checks of their
    // own.
    if (out == nullptr || length == nullptr || capacity < 64)
    {
        TraceWrite("CardECC - Need 64 bytes for header");
        return CKR_DEVICE_ERROR;
    }
    // Leaves room for the outer tag and length, which are filled in at the end when the size is
    // known.
    uint64_t at = 2;
    if (!df)
    {
        // Only the low 16 bits of size go in, high byte first: 300 becomes 80 02 01 2C. The
        // descriptor 82 01 01 marks a transparent file.
        const uint8_t head[] = {0x80,
                                0x02,
                                static_cast<uint8_t>(size >> 8),
                                static_cast<uint8_t>(size),
                                0x82,
                                0x01,
                                0x01,
                                0x83,
                                0x02,
                                fileId[0],
                                fileId[1],
                                0x88,
                                0x00};
        std::memcpy(out + at, head, sizeof head);
        at += sizeof head;
        at += FormatAccessRules(false, access, out + at);
    }
    else
    {
        // Descriptor 38 marks a directory, which has no size field.
        const uint8_t head[] = {0x82, 0x01, 0x38, 0x83, 0x02, fileId[0], fileId[1]};
        std::memcpy(out + at, head, sizeof head);
        at += sizeof head;
        // A directory name is cut to 16 bytes, the longest an application identifier can be;
        // without one the 84 field is left out altogether.
        const uint64_t n = name != nullptr ? std::min<uint64_t>(nameLength, 16) : 0;
        if (n != 0)
        {
            out[at++] = 0x84;
            out[at++] = static_cast<uint8_t>(n);
            std::memcpy(out + at, name, n);
            at += n;
        }
        at += FormatAccessRules(true, access, out + at);
        // Life cycle status 05, operational and activated; only directories get this field here.
        const uint8_t lifeCycle[] = {0x8A, 0x01, 0x05};
        std::memcpy(out + at, lifeCycle, sizeof lifeCycle);
        at += sizeof lifeCycle;
    }
    // The content is at most 48 bytes, so a single length byte is enough.
    out[0] = 0x62;
    out[1] = static_cast<uint8_t>(at - 2);
    *length = at;
    return CKR_OK;
}
