// Recognition, generations, mechanisms, selection, file reading and the
// status words of the EstEID card (see CCardEstEID.h).
#include "pkcs11/cards/esteid/CCardEstEID.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/CardTlv.h"
#include "pkcs11/cards/CardTypes.h"

#include <algorithm>
#include <cstring>
#include <new>

// Turns an ATR into a generation, an application id and a version, then selects and reads the
// card's files with those settings. Construction picks the generation from the ATR table and may
// already talk to the card. Later selections start from the stored application or from the master
// file, and the final answer leaves the file's size or record count in members that the read
// methods depend on, so a selection must come before a read. The maker's name is split in two
// literals because a hex escape takes every hex digit after it, and the "b" would otherwise join
// \xBC.
#define ESTEID_MAKER                                                                                         \
    "Tr\xC3\xBC"                                                                                             \
    "b Baltic AS"

// Rows 5 and 8 repeat the masks of rows 0 and 6: the first matching row
// wins, so they are never chosen.
const CardAtrEntry kEstEidAtrs[] = {
    {"3BFE9400FF80B1FA451F034573744549442076657220312E3043", ESTEID_MAKER, "EstEID", 1, 0, 0},
    {"3B6E00FF4573744549442076657220312E30", ESTEID_MAKER, "EstEID", 1, 0, 0},
    {"3BDE18FFC080B1FE451F034573744549442076657220312E302B", ESTEID_MAKER, "EstEID", 1, 0, 0},
    {"3B5E11FF4573744549442076657220312E30", ESTEID_MAKER, "EstEID", 1, 0, 0},
    {"3B6E00004573744549442076657220312E30", ESTEID_MAKER, "EstEID", 1, 10, 0},
    {"3BFE9400FF80B1FA451F034573744549442076657220312E3043", ESTEID_MAKER, "EstEID", 1, 10, 0},
    {"3BFE1800008031FE454573744549442076657220312E30A8", ESTEID_MAKER, "EstEID", 3, 0, 0},
    {"3BFE1800008031FE45803180664090A4162A00830F9000EF", ESTEID_MAKER, "EstEID", 3, 0, 0},
    {"3BFE1800008031FE454573744549442076657220312E30A8", ESTEID_MAKER, "EstEID", 3, 50, 0},
    {"3BFA1800008031FE45FE654944202F20504B4903", ESTEID_MAKER, "EstEID", 3, 50, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

#undef ESTEID_MAKER

namespace
{

constexpr uint32_t kEstEidTimeout = 500;

// The application of each generation: the first for the table's rows 0 to
// 5, the second for rows 6 and 7, the third for rows 8 and 9 and a card of
// no row.
const uint8_t kEstEidAid1[] = {0xD2, 0x33, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// Written as single characters, so sizeof, which serves as the length of the id, counts 15 bytes
// and no terminating zero.
const uint8_t kEstEidAid2[] = {0xF0, 'E', 's', 't', 'E', 'I', 'D', ' ', 'v', 'e', 'r', ' ', '1', '.', '0'};
const uint8_t kEstEidAid3[] = {0xD2, 0x33, 0x00, 0x00, 0x00, 'E', 's', 't',
                               'E',  'I',  'D',  ' ',  'v',  '3', '5'};

// Where the card answers otherwise than the ISO table of the card base.
constexpr CardStatusWordRow kEstEidStatusWords[] = {
    {0x63C0, 0xFFFF, CKR_PIN_LOCKED, "No tries left"},
    {0x6984, 0xFFFF, CKR_PIN_LOCKED, "Reference data not usable"},
    {0x6981, 0xFFFF, CARD_RV_OBJECT_EXISTS, "Command incompatible with the file structure"},
};

constexpr CK_MECHANISM_TYPE kEstEidMechanisms[] = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS};
// The room the list asks for (the card's EC mechanisms have information but
// are not listed).
constexpr CK_ULONG kEstEidListRoom = 5;

// A low byte of zero stands for 256, since one byte cannot hold that number: 6100 gives 256, 6114
// gives 20.
uint64_t EstEidAnnounced(uint16_t sw)
{
    return (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
}

} // namespace

// ---- Construction -----------------------------------------------------------------

CCardEstEID::CCardEstEID(CReader* cardReader, const uint8_t* atrBytes, uint64_t atrLength) : CCard(cardReader)
{
    // Row 0 supplies the defaults, so a card without an ATR still has a maker, model and version.
    // The version must be set before DetectGeneration, because SelectAID, which that calls, picks
    // its form of the command by versionMajor.
    typeCode = CARD_TYPE_ESTEID;
    manufacturer = kEstEidAtrs[0].manufacturer;
    model = kEstEidAtrs[0].model;
    versionMajor = kEstEidAtrs[0].versionMajor;
    versionMinor = kEstEidAtrs[0].versionMinor;
    if (atrBytes != nullptr)
        ApplyAtrTableEntry(kEstEidAtrs, atrBytes, atrLength);
    // The result is dropped: a card that cannot be asked for its version is still constructed,
    // with the generation and application id already chosen.
    DetectGeneration(atrBytes, atrLength);
}

CCardEstEID::~CCardEstEID()
{
    applicationId.Free();
}

// Returns null when memory runs out, as the nothrow form of new does not throw. A failed version
// query does not give null.
std::unique_ptr<CCard> CreateCardEstEID(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    return std::unique_ptr<CCard>(new (std::nothrow) CCardEstEID(reader, atr, atrLength));
}

// Chooses the application id and the generation from the matching ATR row, then asks the card for
// its real version. The two groupings differ: row 4 uses the first id but is generation 2. False
// means that the id could not be stored, or the selection or version query failed; the generation
// is set even then.
bool CCardEstEID::DetectGeneration(const uint8_t* atrBytes, uint64_t atrLength)
{
    int row = -1;
    // The row is put back to -1 on a failed lookup, so that no index the search may have left is
    // used and the defaults for generation 3 stand.
    if (atrBytes == nullptr || !CardAtrTableFind(kEstEidAtrs, atrBytes, atrLength, &row))
        row = -1;
    const uint8_t* aid = kEstEidAid3;
    uint64_t aidLength = sizeof kEstEidAid3;
    generation = 3;
    if (row >= 0 && row <= 5)
    {
        aid = kEstEidAid1;
        aidLength = sizeof kEstEidAid1;
    }
    else if (row == 6 || row == 7)
    {
        aid = kEstEidAid2;
        aidLength = sizeof kEstEidAid2;
    }
    if (row >= 0 && row <= 3)
        generation = 1;
    else if (row >= 4 && row <= 7)
        generation = 2;
    // The id is stored before the early return for generation 1, because later calls of SelectAID
    // without an id rely on it.
    if (applicationId.Assign(aid, aidLength) != CKR_OK)
        return false;
    // Generation 1 is used as the ATR describes it: nothing is sent.
    if (generation == 1 || reader == nullptr)
        return true;
    if (SelectAID(nullptr, 0, nullptr) != CKR_OK)
        return false;
    uint8_t answer[256] = {};
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    // Three bytes are required for both generations, although generation 2 uses just the first
    // two.
    if (Command(0xCA, 0x01, 0x00, nullptr, 0, answer, &got, &sw) != CKR_OK || got < 3)
    {
        TraceWrite("CardEstEID - Failed to get version");
        return false;
    }
    // Each byte gives one decimal digit. An answer of 03 05 02 makes 3.52 for generation 3, while
    // 01 01 00 makes 1.10 for generation 2, whose third byte is ignored. The minor number stays at
    // 99 or below and so fits its byte.
    const uint8_t major = static_cast<uint8_t>(answer[0] % 10);
    uint8_t minor = static_cast<uint8_t>((answer[1] % 10) * 10);
    if (generation == 3)
        minor = static_cast<uint8_t>(minor + answer[2] % 10);
    SetVersion(major, minor);
    return true;
}

// ---- Command helpers ------------------------------------------------------------------

CK_RV CCardEstEID::Command(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                           uint8_t* output, uint64_t* outputLength, uint16_t* sw, uint32_t timeout)
{
    *sw = 0;
    // A failed exchange is returned before the status word is looked at, since the word has no
    // meaning then. On success callers still inspect sw themselves, to find answers that are
    // waiting to be fetched.
    const CK_RV rv = SendCommand(classByte, ins, p1, p2, data, dataLength, output, outputLength, sw, timeout);
    if (rv != CKR_OK)
        return rv;
    return CheckStatusWord(*sw);
}

// Collects a waiting answer with GET RESPONSE. The length has to be taken from *sw first, because
// Command clears that word before sending. *got is the room on the way in and the bytes received
// on the way out, and is capped by the capacity of the caller's buffer.
CK_RV CCardEstEID::FetchAnnounced(uint16_t* sw, uint8_t* output, uint64_t capacity, uint64_t* got)
{
    *got = std::min(EstEidAnnounced(*sw), capacity);
    return Command(0xC0, 0x00, 0x00, nullptr, 0, output, got, sw);
}

// ---- Status words and mechanisms ---------------------------------------------------

CK_RV CCardEstEID::CheckStatusWord(uint16_t statusWord)
{
    // The card's own rows compare all sixteen bits, so 63C0 is matched there but 63C2, with tries
    // left, is not.
    return CardMapStatusWord(kEstEidStatusWords, statusWord);
}

CK_RV CCardEstEID::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    // A size query and a list that is too short both report a room of 5; only the result code
    // differs. A caller must offer that much even though fewer entries are written, and *count
    // then drops to the number written.
    if (list == nullptr || *count < kEstEidListRoom)
    {
        const CK_RV rv = list == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
        *count = kEstEidListRoom;
        return rv;
    }
    CK_ULONG listed = 0;
    for (const CK_MECHANISM_TYPE mechanism : kEstEidMechanisms)
    {
        CK_MECHANISM_INFO info;
        // Asking GetMechanismInfo keeps the two in step: a mechanism it refuses is not listed.
        if (GetMechanismInfo(mechanism, &info) == CKR_OK)
            list[listed++] = mechanism;
    }
    *count = listed;
    return CKR_OK;
}

CK_RV CCardEstEID::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    switch (mechanism)
    {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
        *info = {1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR};
        return CKR_OK;
    case CKM_RSA_PKCS:
        *info = {1024, 2048, 0x67B01};
        return CKR_OK;
    case CKM_EC_KEY_PAIR_GEN:
        *info = {256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR};
        return CKR_OK;
    case CKM_ECDSA:
        *info = {256, 256, CKF_HW | CKF_SIGN | CKF_VERIFY};
        return CKR_OK;
    case CKM_ECDH1_DERIVE:
        *info = {256, 256, CKF_HW | CKF_DERIVE};
        return CKR_OK;
    default:
        return CKR_MECHANISM_INVALID;
    }
}

// The buffer and the length are left untouched, so a caller must not read them after the failure.
CK_RV CCardEstEID::GetSerialNumber(char*, uint64_t*)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CCardEstEID::GetKeyFileSizes(uint64_t, uint64_t*, uint64_t)
{
    return CKR_FUNCTION_FAILED;
}

// ---- Selection -------------------------------------------------------------------------

CK_RV CCardEstEID::SelectAID(const uint8_t* aid, uint64_t length, CardSpan*)
{
    // A new id replaces the stored one before the card has accepted it, and stays if the card
    // refuses. Without an id the stored one is selected again. The pointer comparison keeps the
    // stored buffer from being assigned to itself.
    if (aid != nullptr && length != 0 && aid != applicationId.data)
    {
        const CK_RV rv = applicationId.Assign(aid, length);
        if (rv != CKR_OK)
            return rv;
    }
    // With no id stored there is nothing to select; this counts as success and sends no command.
    if (applicationId.length == 0)
        return CKR_OK;
    uint16_t sw = 0;
    CK_RV rv;
    if (versionMajor == 1)
    {
        // Version 1 cards are asked for their answer, which is not used.
        uint8_t answer[39] = {};
        uint64_t got = sizeof answer;
        rv = Command(0xA4, 0x04, 0x00, applicationId.data, applicationId.length, answer, &got, &sw);
    }
    else
        rv = Command(0xA4, 0x04, 0x00, applicationId.data, applicationId.length, nullptr, nullptr, &sw);
    // Unlike applicationId, currentAid changes only once the card has accepted the selection.
    if (rv == CKR_OK)
        currentAid.Assign(applicationId.data, applicationId.length);
    return rv;
}

// Walks the path two bytes at a time, the last id being selected as a file and those before it as
// directories. An empty path selects just the application and leaves the size and record count at
// 0.
CK_RV CCardEstEID::SelectFile(CardPath* path, CardSpan* response, CardSpan*)
{
    if (path == nullptr || (path->length != 0 && path->path == nullptr))
        return CKR_ARGUMENTS_BAD;
    const uint8_t* bytes = path->path;
    uint64_t length = path->length;
    uint16_t sw = 0;
    // Only a path that goes on below 3F00 is taken as absolute and loses that prefix: 3F00 EEEE
    // 1234 becomes EEEE 1234. Any other path, 3F00 alone included, is followed from the
    // application.
    if (length < 3 || bytes[0] != 0x3F || bytes[1] != 0x00)
        SelectAID(nullptr, 0, nullptr);
    else
    {
        bytes += 2;
        length -= 2;
        // The answer of the MF's selection is not checked.
        if (versionMajor == 1)
            SendCommand(classByte, 0xA4, 0x00, 0x0C, nullptr, 0, nullptr, nullptr, &sw, kEstEidTimeout);
    }
    // Cleared before the walk, so that a failed selection cannot leave the previous file's size or
    // record count for a later read.
    fileSize = 0;
    recordFile = 0;
    recordCount = 0;
    uint8_t answer[258] = {};
    uint64_t got = 0;
    for (uint64_t at = 0; at + 2 <= length; at += 2)
    {
        // True when no further whole id follows. With 4 bytes, offset 0 is not the last (4 > 4
        // fails) and offset 2 is (6 > 4). A single odd byte at the end is ignored.
        const bool last = at + 4 > length;
        if (!last)
        {
            const CK_RV rv = Command(0xA4, 0x01, 0x0C, bytes + at, 2, nullptr, nullptr, &sw);
            if (rv != CKR_OK)
                return rv;
            continue;
        }
        // P1 02 selects an elementary file under the current directory and P2 04 asks for its
        // control parameters, which the steps above the last one decline with 0C.
        got = 256;
        CK_RV rv = Command(0xA4, 0x02, 0x04, bytes + at, 2, answer, &got, &sw);
        if (rv != CKR_OK)
            return rv;
        const uint8_t sw1 = static_cast<uint8_t>(sw >> 8);
        // An accepted selection may bring only a length and no data; 611A, for example, leads to a
        // GET RESPONSE for 26 bytes.
        if (got == 0 && (sw1 == 0x61 || sw1 == 0x6C || sw1 == 0x9F))
        {
            rv = FetchAnnounced(&sw, answer, 256, &got);
            if (rv != CKR_OK)
                return rv;
        }
    }
    TakeFileControl(answer, got);
    if (response != nullptr && response->data != nullptr)
    {
        // A short buffer gets the beginning of the answer without an error, and its length becomes
        // the bytes copied.
        const uint64_t copied = std::min(response->length, got);
        std::memcpy(response->data, answer, copied);
        response->length = copied;
    }
    return CKR_OK;
}

// The card's control parameters carry the size of a transparent file as
// 85 02 and the file descriptor of a record file as 82 05 (descriptor byte,
// data coding byte, largest record in two bytes, number of records).  The
// fields are walked, never searched for; a field that runs past the answer
// ends the walk, and nothing after it is taken.
void CCardEstEID::TakeFileControl(const uint8_t* answer, uint64_t length)
{
    CCardTlvReader fields = CardControlFields(answer, length);
    CardTlvElement field;
    bool sizeFound = false;
    uint8_t records = 0;
    bool recordsFound = false;
    while (fields.Remaining() != 0 && fields.Next(&field))
    {
        // The first size field counts and later ones are passed over. 85 02 01 2C gives 0x012C, or
        // 300 bytes.
        if (field.tag == 0x85 && field.length == 2 && !sizeFound)
        {
            fileSize = static_cast<uint64_t>(field.value[0]) << 8 | field.value[1];
            sizeFound = true;
        }
        else if (field.tag == 0x82 && field.length == 5 && !recordsFound)
        {
            records = field.value[4];
            recordsFound = true;
        }
    }
    // A size field decides for a transparent file even when its value is 0; the record count
    // matters only in its absence.
    if (!sizeFound && recordsFound)
    {
        recordFile = 1;
        recordCount = records;
    }
}

// ---- Files ---------------------------------------------------------------------------

CK_RV CCardEstEID::ReadFile(CardPath* path, CardSpan* output, PinRecord*, uint8_t tlvCount)
{
    if (path == nullptr || output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    const CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    // The path's reference and tlvCount change meaning with the file: records to skip and records
    // to read here, a byte offset and a number of TLV objects for a transparent file.
    if (recordFile != 0)
        return ReadRecords(path->reference, output, tlvCount);
    return ReadBinary(path->reference, output, tlvCount);
}

CK_RV CCardEstEID::ReadBinary(uint64_t offset, CardSpan* output, uint8_t tlvCount)
{
    // The limit uses the size left by the last selection, so without a reported size nothing is
    // read.
    const uint64_t amount = std::min(output->length, fileSize);
    uint64_t read = 0;
    while (read < amount)
    {
        const uint64_t at = offset + read;
        // READ BINARY carries the offset in 15 bits, as the top bit of P1 marks a short file id
        // instead. Reading ends here with success and the bytes gathered so far.
        if (at > 0x7FFF)
            break;
        uint64_t got = std::min<uint64_t>({readChunk, 256, amount - read});
        uint16_t sw = 0;
        CK_RV rv = Command(0xB0, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at), nullptr, 0,
                           output->data + read, &got, &sw);
        if (rv == CKR_OK && (sw >> 8) == 0x61)
            rv = FetchAnnounced(&sw, output->data + read, amount - read, &got);
        if (rv != CKR_OK)
        {
            // The caller learns how many bytes arrived before the failure, along with the error.
            output->length = read;
            return rv;
        }
        // An empty answer must end the loop, since read would not advance and the same command
        // would repeat forever.
        if (got == 0)
            break;
        read += got;
        if (tlvCount != 0)
        {
            // Once the wanted objects are complete, reading stops and what follows them is cut
            // off. If they take 600 bytes and 512 are read, the loop goes on; at 768 the length is
            // set back to 600.
            const uint64_t objects = CardTlvTotalLength(output->data, read, tlvCount);
            if (objects != 0 && objects <= read)
            {
                read = objects;
                break;
            }
        }
    }
    output->length = read;
    return CKR_OK;
}

// Reads records in sequence into one buffer, putting a two-byte header before each short one when
// more than one is wanted. A count of 0 means as many as the selection reported.
CK_RV CCardEstEID::ReadRecords(uint64_t first, CardSpan* output, uint8_t count)
{
    if (output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    const uint64_t capacity = output->length;
    const uint64_t wanted = count != 0 ? count : recordCount;
    const bool tagged = wanted > 1;
    uint64_t used = 0;
    uint64_t written = 0;
    bool anyRead = false;
    uint8_t record[258];
    for (uint64_t i = 0; i < wanted; ++i)
    {
        // Records are numbered from 1, so a first of 0 starts at record 1. The number travels in
        // P1, where FF is not a usable record number.
        const uint64_t number = first + 1 + i;
        if (number > 0xFE)
            break;
        uint64_t got = 256;
        uint16_t sw = 0;
        CK_RV rv = Command(0xB2, static_cast<uint8_t>(number), 0x04, nullptr, 0, record, &got, &sw);
        if (rv == CKR_OK && (sw >> 8) == 0x61)
            rv = FetchAnnounced(&sw, record, 256, &got);
        if (rv != CKR_OK)
        {
            // Only a failure on the very first record is an error. A later one ends the list with
            // success, so a count beyond the file's last record does no harm.
            if (!anyRead)
            {
                output->length = 0;
                return rv;
            }
            break;
        }
        if (got == 0)
            break;
        anyRead = true;
        // The header has a single length byte in short form, which holds at most 127; a longer
        // record is stored without a header.
        const bool header = tagged && got < 128;
        const uint64_t need = got + (header ? 2 : 0);
        // A record that does not fit is skipped and a later, smaller one may still be stored. The
        // subtraction cannot wrap, because used never passes capacity.
        if (need > capacity - used)
            continue;
        if (header)
        {
            // The tag counts the records stored, not their numbers on the card: if record 2 is
            // skipped, record 3 gets tag 82. The count is kept to seven bits.
            output->data[used++] = static_cast<uint8_t>(0x80 | ((written + 1) & 0x7F));
            output->data[used++] = static_cast<uint8_t>(got);
        }
        std::memcpy(output->data + used, record, got);
        used += got;
        ++written;
    }
    output->length = used;
    return CKR_OK;
}

// Refused before the arguments are looked at, so the key record comes back unchanged.
CK_RV CCardEstEID::ReadPublicKey(CardPath*, CardKeyRecord*)
{
    TraceWrite("CardEstEID - Read public key not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardEstEID::WriteFile(CardPath*, const CardSpan*, PinRecord*)
{
    TraceWrite("CardEstEID - Write file not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
}
