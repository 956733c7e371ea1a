// Recognition, construction, mechanisms, the serial number, selection of
// applications and files, the data objects and the status words of the
// Gemplus family (see CCardGemplus.h).
#include "pkcs11/cards/gemplus/CCardGemplus.h"
#include "pkcs11/cards/gemplus/CCardGemaltoIDPrimeMD.h"

#include "der/crypto/Ecc.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/CardTlv.h"

#include <algorithm>
#include <cstring>
#include <new>

// SelectApplet picks among these AIDs by card type: the GemXpresso type gets the Java card AID,
// IDPrime MD the two IDPrime ones, and the GPK types the card manager. The card manager is also
// selected when a GPK is constructed and before a plain GPK is asked for its CPLC.
const uint8_t kGemplusCardManagerAid[8] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x43, 0x4D, 0x00};
const uint8_t kGemplusJavaCardAid[12] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0C,
                                         0x00, 0x00, 0x01, 0x63, 0x42, 0x00};
// Tried first on an IDPrime MD card. The older form below differs only in its twelfth byte, 0x40
// instead of 0x41, and is tried when this one is refused.
const uint8_t kGemplusIdPrimeAid[13] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x80, 0x00,
                                        0x00, 0x00, 0x06, 0x62, 0x41, 0x51};
const uint8_t kGemplusIdPrimeAidOld[13] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x80, 0x00,
                                           0x00, 0x00, 0x06, 0x62, 0x40, 0x51};

// Version bytes and flags of every row are 0.  Rows 30 and 31 ("IDPrime 940
// SIS") do not begin with "IDPrime SIS": they are IDPrime MD cards.
const CardAtrEntry kGemplusAtrs[] = {
    {"3BA70040188065A209010352", "Gemalto", "GPK", 0, 0, 0},
    {"3B7D9-000080318065B08-------830-9000", "Gemalto", "GemXpresso", 0, 0, 0},
    {"3B6A00FF4A434F50343156323231", "Gemalto", "GemXpresso", 0, 0, 0},
    {"3B7A9600008065A20101013D72D643", "Gemalto", "GemXpresso", 0, 0, 0},
    {"3B7F96000080318065B08--3---F1202F0829000", "Gemalto", "IDPrime SIS", 0, 0, 0},
    {"3B8F800180318065B0--------1202F0829000--", "Gemalto", "IDPrime SIS", 0, 0, 0},
    {"3BFF--00008131--4380318065B0--------1202F0829000--", "Gemalto", "IDPrime SIS", 0, 0, 0},
    {"3B7F96000080318065B08503010F120FFE829000", "Gemalto", "IDPrime MD", 0, 0, 0},
    {"3BFF9600008131804380318065B08503010F120FFE829000", "Gemalto", "IDPrime MD", 0, 0, 0},
    {"3B7F96000080318065B0844347EF120FFE829000", "Gemalto", "IDPrime MD 3810", 0, 0, 0},
    {"3BFF9600008131804380318065B0842327E5120FFE8290006B", "Gemalto", "IDPrime MD 3810", 0, 0, 0},
    {"3BFF9600008031804380318065B0844347EF120FFE829000", "Gemalto", "IDPrime MD 3810", 0, 0, 0},
    {"3B8F800180318065B0844347EF120FFE82900074", "Gemalto", "IDPrime MD 3810", 0, 0, 0},
    {"3B7F96000080318065B084534C0F120FFE829000", "Gemalto", "IDPrime MD 3811", 0, 0, 0},
    {"3BFF9600008131804380318065B084534C0F120FFE829000", "Gemalto", "IDPrime MD 3811", 0, 0, 0},
    {"3B7F96000080318065B084534E0F120FFE829000", "Gemalto", "IDPrime MD 3841", 0, 0, 0},
    {"3B8F800180318065B084534E0F120FFE8290008D", "Gemalto", "IDPrime MD 3841", 0, 0, 0},
    {"3BFF9600008131804380318065B084413DF6120FFE829000", "Gemalto", "IDPrime MD 830", 0, 0, 0},
    {"3BFF9600008131804380318065B0844149F6120FFE829000", "Gemalto", "IDPrime MD 830", 0, 0, 0},
    {"3B7F96000080318065B084413DF6120FFE829000", "Gemalto", "IDPrime MD 830", 0, 0, 0},
    {"3B7F96000080318065B0844149F6120FFE829000", "Gemalto", "IDPrime MD 830", 0, 0, 0},
    {"3B7F96000080318065B084565110120FFE829000", "Gemalto", "IDPrime MD 830B", 0, 0, 0},
    {"3BFF9600008131804380318065B084565110120FFE8290009C", "Gemalto", "IDPrime MD 830B", 0, 0, 0},
    {"3B7F96000080318065B0850300EF120FFE829000", "Gemalto", "IDPrime MD 840", 0, 0, 0},
    {"3BFF9600008131804380318065B0850300EF120FFE829000", "Gemalto", "IDPrime MD 840", 0, 0, 0},
    {"3B7F96000080318065B0842327E5120FFE829000", "Gemalto", "IDPrime MD 8840", 0, 0, 0},
    {"3B7F96000080318065B0846160FB120FFD829000", "Thales", "IDPrime 930", 0, 0, 0},
    {"3B8F800180318065B0846160FB120FFD82900066", "Thales", "IDPrime 3930", 0, 0, 0},
    {"3B7F--000080318065B0855956FB120FFE829000", "Thales", "IDPrime 940", 0, 0, 0},
    {"3BFF--00008131FE4380318065B0855956FB120FFE829000", "Thales", "IDPrime 940", 0, 0, 0},
    {"3B7F--000080318065B0850400111202F0829000", "Thales", "IDPrime 940 SIS", 0, 0, 0},
    {"3BFF--00008131FE4380318065B0850400111202F0829000--", "Thales", "IDPrime 940 SIS", 0, 0, 0},
    {"3BFF--00008131FE4380318065B0855956FB120FFC829000--", "Thales", "IDPrime 940", 0, 0, 0},
    {"3B8F--0180318065B0855956FB1202F0829000--", "Thales", "IDPrime 940", 0, 0, 0},
    {"3B8F--0180318065B0855956FB120FFE829000--", "Thales", "IDPrime 940", 0, 0, 0},
    {"3B8F--0180318065B0855956FB120FFC829000--", "Thales", "IDPrime 940", 0, 0, 0},
    {"3BFF9600008131FE4380318065B0855956FB120FFE82900000", "Thales", "eToken 5110", 0, 0, 0},
    {"3BFF9600008131FE4380318065B0845651101201788290006A", "Thales", "eToken 5300", 0, 0, 0},
    {"3BFF9600008131FE4380318065B0855956FB12017882900088", "Thales", "eToken Fusion", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

namespace
{

constexpr uint32_t kTimeout = 500;
// Le for the whole CPLC object: two tag bytes 9F 7F, one length byte and 42 value bytes make 45,
// or 0x2D.
constexpr uint64_t kCplcLength = 0x2D;

// Where the family answers otherwise than the ISO table of the card base:
// the exact words first, then by the first status byte, then the 9x00 and
// 9x04 words of the older command set.  The 9Fxx words the base takes as
// "response bytes available" are errors here but for 9F00 and 9F04.
constexpr CardStatusWordRow kGemplusStatusWords[] = {
    {0x6981, 0xFFFF, CARD_RV_OBJECT_EXISTS, "Command incompatible with the file structure"},
    {0x6983, 0xFFFF, CKR_PIN_LOCKED, "Authentication method blocked"},
    {0x6984, 0xFFFF, CKR_PIN_LOCKED, "Reference data not usable"},
    {0x6A84, 0xFFFF, CKR_DEVICE_MEMORY, "Not enough memory space"},
    {0x9400, 0xFFFF, CKR_DEVICE_ERROR, "No current EF"},
    {0x9402, 0xFFFF, CKR_DEVICE_ERROR, "Address out of range"},
    {0x9404, 0xFFFF, CKR_DEVICE_ERROR, "File or record not found"},
    {0x9408, 0xFFFF, CKR_DEVICE_ERROR, "File inconsistent with the command"},
    {0x9802, 0xFFFF, CKR_DEVICE_ERROR, "No secret defined"},
    {0x9804, 0xFFFF, CKR_DEVICE_ERROR, "Access conditions not fulfilled"},
    {0x9808, 0xFFFF, CKR_DEVICE_ERROR, "Contradiction with the secret status"},
    {0x9810, 0xFFFF, CKR_DEVICE_ERROR, "Invalidated file"},
    {0x6C00, 0xFF00, CKR_OK, "Wrong length, the right one given"},
    {0x9000, 0xF0FF, CKR_OK, "Success"},
    {0x9004, 0xF0FF, CKR_PIN_INCORRECT, "Verification failed"},
    {0x9F00, 0xFF00, CKR_DEVICE_ERROR, "Unknown status word"},
};

// Looks the ATR up in the family's table. A null ATR or no match gives null and leaves *index as
// the caller set it, so callers start it at -1 to mean "no row". The row returned lives in the
// static table and must not be freed.
const CardAtrEntry* FindRow(const uint8_t* atr, uint64_t length, int* index)
{
    int found = -1;
    if (atr == nullptr || !CardAtrTableFind(kGemplusAtrs, atr, length, &found))
        return nullptr;
    if (index != nullptr)
        *index = found;
    return &kGemplusAtrs[found];
}

// Bytes one command may carry: the reader's maximum, or 255 when there is no reader or it reports
// 0, cut to the limit given. With 255 the constructor gets 252 for reading and 192 for writing.
uint64_t ChunkFromTransfer(const CReader* reader, uint64_t limit)
{
    const uint64_t transfer = reader != nullptr && reader->maxTransfer != 0 ? reader->maxTransfer : 255;
    return std::min(transfer, limit);
}

} // namespace

// ---- Construction -----------------------------------------------------------------

CCardGemplus::CCardGemplus(CReader* cardReader, const uint8_t* atrBytes, uint64_t atrLength)
    : CCard(cardReader)
{
    // Defaults for an ATR that is missing or not in the table; the derived constructors run later
    // and set their own names over whatever is chosen here.
    manufacturer = "Gemalto";
    model = "GPK";
    // A READ BINARY of a GPK reads whole 4-byte words.
    readChunk = (ChunkFromTransfer(cardReader, 252) + 3) / 4 * 4;
    writeChunk = ChunkFromTransfer(cardReader, 192);
    if (atrBytes != nullptr)
        ApplyAtrTableEntry(kGemplusAtrs, atrBytes, atrLength);
}

CCardGemplus::~CCardGemplus()
{
    // Secure messaging is cleared first, while the curve and the buffers of this object still
    // exist; then the curve and the family AID, which this object owns, are released.
    ClearSecureMessaging(true);
    EccCurveFree(smCurve);
    familyAid.Free();
}

CCardGemplusGPK::CCardGemplusGPK(CReader* cardReader, const uint8_t* atrBytes, uint64_t atrLength)
    : CCardGemplus(cardReader, atrBytes, atrLength)
{
    typeCode = CARD_TYPE_GEMPLUS_GPK;
    // The names come from row 0, so the GPK row has to stay first in kGemplusAtrs. They are set
    // here because a configured card may have an ATR that the table does not know.
    manufacturer = kGemplusAtrs[0].manufacturer;
    model = kGemplusAtrs[0].model;
    // Without a reader the object keeps the plain GPK type, and no command is attempted.
    if (cardReader == nullptr)
        return;
    // GET INFO of the chip tells the two variants with 4096-byte files.
    uint8_t info[16] = {};
    uint64_t got = 0x0D;
    uint16_t sw = 0;
    // The type is refined only on 9000 with at least two bytes, since the second byte tells the
    // variants apart. A failure is not an error: the card stays a plain GPK. The result matters
    // later, as TakeFileControl and GetSerialNumber branch on the two variant types.
    if (SendCommand(0x80, 0xC0, 0x02, 0xA4, nullptr, 0, info, &got, &sw, kTimeout) == CKR_OK &&
        sw == 0x9000 && got >= 2)
    {
        if (info[1] == 0x08)
            typeCode = CARD_TYPE_GEMPLUS_GPK_08;
        else if (info[1] == 0x09)
            typeCode = CARD_TYPE_GEMPLUS_GPK_09;
    }
    // The result is not used: construction succeeds even when the card refuses the application.
    // When it accepts, SelectAID records the AID and reads the applet version.
    SelectAID(kGemplusCardManagerAid, sizeof kGemplusCardManagerAid, nullptr);
}

CCardGemXpresso::CCardGemXpresso(CReader* cardReader, const uint8_t* atrBytes, uint64_t atrLength)
    : CCardGemplus(cardReader, atrBytes, atrLength)
{
    typeCode = CARD_TYPE_GEMXPRESSO;
    manufacturer = "Gemalto";
    model = "GemXpresso";
}

CCardGemaltoIDPrimeSIS::CCardGemaltoIDPrimeSIS(CReader* cardReader, const uint8_t* atrBytes,
                                               uint64_t atrLength)
    : CCardGemplus(cardReader, atrBytes, atrLength)
{
    // Shares the type code of GemXpresso, so IsJavaCard is true for it and SelectApplet falls back
    // to the Java card AID. Only the model text tells the two classes apart.
    typeCode = CARD_TYPE_GEMXPRESSO;
    manufacturer = "Gemalto";
    model = "IDPrime SIS";
}

// Builds the card class from the model text of the matching ATR row. The three prefixes are tested
// first and whatever remains becomes an IDPrime MD, so a new row with another model name lands in
// that class unless a test is added here. Null means either that no row matched or that memory ran
// out.
std::unique_ptr<CCard> CreateCardGemplus(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    int index = -1;
    const CardAtrEntry* row = FindRow(atr, atrLength, &index);
    if (row == nullptr)
        return nullptr;
    if (CardTextStartsWith(row->model, "GPK"))
        return std::unique_ptr<CCard>(new (std::nothrow) CCardGemplusGPK(reader, atr, atrLength));
    if (CardTextStartsWith(row->model, "GemXpresso"))
        return std::unique_ptr<CCard>(new (std::nothrow) CCardGemXpresso(reader, atr, atrLength));
    if (CardTextStartsWith(row->model, "IDPrime SIS"))
        return std::unique_ptr<CCard>(new (std::nothrow) CCardGemaltoIDPrimeSIS(reader, atr, atrLength));
    return std::unique_ptr<CCard>(new (std::nothrow) CCardGemaltoIDPrimeMD(reader, atr, atrLength, index));
}

// The configured variants skip the check of the ATR against the table: the caller has already
// decided on the class, so an unknown ATR still gives a card object. Null here means only that the
// allocation failed.
std::unique_ptr<CCard> CreateCardGemplusGpkConfigured(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    return std::unique_ptr<CCard>(new (std::nothrow) CCardGemplusGPK(reader, atr, atrLength));
}

std::unique_ptr<CCard> CreateCardGemXpressoConfigured(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    return std::unique_ptr<CCard>(new (std::nothrow) CCardGemXpresso(reader, atr, atrLength));
}

std::unique_ptr<CCard> CreateCardIdPrimeSisConfigured(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    return std::unique_ptr<CCard>(new (std::nothrow) CCardGemaltoIDPrimeSIS(reader, atr, atrLength));
}

std::unique_ptr<CCard> CreateCardIdPrimeMdConfigured(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    int index = -1;
    // The result is ignored on purpose of the -1 above: an ATR without a row leaves index
    // negative, which the IDPrime MD constructor takes as a request for its default names.
    FindRow(atr, atrLength, &index);
    return std::unique_ptr<CCard>(new (std::nothrow) CCardGemaltoIDPrimeMD(reader, atr, atrLength, index));
}

// True for the plain type and for both variants the GPK constructor may switch to after asking the
// chip.
bool CCardGemplus::IsGpk() const
{
    return typeCode == CARD_TYPE_GEMPLUS_GPK || typeCode == CARD_TYPE_GEMPLUS_GPK_08 ||
           typeCode == CARD_TYPE_GEMPLUS_GPK_09;
}

// Covers IDPrime SIS as well, because that class uses the GemXpresso type code.
bool CCardGemplus::IsJavaCard() const
{
    return typeCode == CARD_TYPE_GEMXPRESSO || typeCode == CARD_TYPE_IDPRIME_MD;
}

// ---- Command helpers ------------------------------------------------------------------

CK_RV CCardGemplus::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                            uint64_t dataLength, uint8_t* output, uint64_t* outputLength, uint16_t* sw)
{
    *sw = 0;
    // A transport failure is returned before the status word is looked at. Otherwise the result is
    // the mapped status word, and CKR_OK does not mean 9000: 6Cxx maps to CKR_OK too, so a caller
    // that needs the data must also look at *sw.
    const CK_RV rv = SendCommand(cla, ins, p1, p2, data, dataLength, output, outputLength, sw, kTimeout);
    if (rv != CKR_OK)
        return rv;
    return CheckStatusWord(*sw);
}

CK_RV CCardGemplus::SendSensitive(uint8_t cla, uint8_t ins, uint8_t p2, const uint8_t* data, uint64_t length)
{
    uint16_t sw = 0;
    // The flag covers exactly this one command. The result is kept in rv so that the flag is
    // cleared on failure as well; an early return between the two assignments would leave it set
    // for later commands.
    sensitiveCommand = 1;
    const CK_RV rv = Command(cla, ins, 0x00, p2, data, length, nullptr, nullptr, &sw);
    sensitiveCommand = 0;
    return rv;
}

CK_RV CCardGemplus::FetchResponse(uint16_t* sw, uint8_t* output, uint64_t capacity, uint64_t* used)
{
    // Sends GET RESPONSE for as long as the card announces more bytes with 61xx, appending at
    // output + *used. Each round replaces *sw, which is what ends the loop. *used must hold the
    // bytes already in output on entry.
    while ((*sw >> 8) == 0x61)
    {
        // A full buffer is not an error here. The 61xx stays in *sw, so the caller can still tell
        // that the answer was cut.
        if (*used >= capacity)
            return CKR_OK;
        // The low byte gives the count, with 00 standing for 256. The request is cut to the room
        // left: with a capacity of 300, 256 bytes used and 61 50 pending, 80 bytes are announced
        // but only 44 are asked for.
        const uint64_t wanted = (*sw & 0xFF) == 0 ? 256 : (*sw & 0xFF);
        uint64_t got = std::min(wanted, capacity - *used);
        const CK_RV rv = Command(0x00, 0xC0, 0x00, 0x00, nullptr, 0, output + *used, &got, sw);
        if (rv != CKR_OK)
            return rv;
        *used += got;
    }
    return CKR_OK;
}

// Sends one command and gathers its whole answer, whether the card returns it directly, asks for a
// corrected length with 6Cxx or hands it out in parts with 61xx. *used counts the bytes in output,
// and CKR_OK with a *sw of 6Cxx or 61xx means the answer did not fit in capacity.
CK_RV CCardGemplus::Collect(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                            uint64_t dataLength, uint8_t* output, uint64_t capacity, uint64_t* used,
                            uint16_t* sw)
{
    // Le is one byte: more than 256 would wrap.
    uint64_t got = std::min<uint64_t>(capacity, 256);
    *used = 0;
    CK_RV rv = Command(cla, ins, p1, p2, data, dataLength, output, &got, sw);
    if (rv != CKR_OK)
        return rv;
    if ((*sw >> 8) == 0x6C)
    {
        // T=0: the card names the exact length; again with it, or the
        // answer is longer than the room (the 6Cxx is kept).
        const uint64_t exact = (*sw & 0xFF) == 0 ? 256 : (*sw & 0xFF);
        // Here *used is still 0, so the caller sees an empty answer along with the kept status
        // word.
        if (exact > capacity)
            return CKR_OK;
        // The same command goes out again with the length the card named. For 6C 20 the second
        // attempt asks for exactly 32 bytes, and a 61xx after it is handled by FetchResponse like
        // any other.
        got = exact;
        rv = Command(cla, ins, p1, p2, data, dataLength, output, &got, sw);
        if (rv != CKR_OK)
            return rv;
    }
    *used = got;
    return FetchResponse(sw, output, capacity, used);
}

CK_RV CCardGemplus::GetDataList(const uint8_t* list, uint64_t listLength, uint8_t* output, uint64_t capacity,
                                uint64_t* used)
{
    uint16_t sw = 0;
    // The status word stays in a local, so CKR_OK alone does not prove a complete answer.
    // GetAuthenticationReference therefore checks lastStatusWord for 9000 as well.
    return Collect(0x00, 0xCB, 0x00, 0xFF, list, listLength, output, capacity, used, &sw);
}

// ---- Status words and mechanisms ---------------------------------------------------

CK_RV CCardGemplus::CheckStatusWord(uint16_t statusWord)
{
    // The order of the rows carries meaning: 9F00 and 9F04 match the masked 9000 and 9004 rows
    // before the general 9Fxx row can turn them into a device error.
    return CardMapStatusWord(kGemplusStatusWords, statusWord);
}

namespace
{

// The mechanisms offered to ListAcceptedMechanisms. An entry added here also needs a case in
// GetMechanismInfo, whose default refuses it.
constexpr CK_MECHANISM_TYPE kMechanisms[] = {
    CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_RSA_PKCS_OAEP, CKM_RSA_PKCS_PSS,
    CKM_EC_KEY_PAIR_GEN,       CKM_ECDSA,    CKM_ECDH1_DERIVE};
constexpr CK_ULONG kMechanismCount = sizeof kMechanisms / sizeof kMechanisms[0];

} // namespace

CK_RV CCardGemplus::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    return ListAcceptedMechanisms(kMechanisms, kMechanismCount, list, count);
}

// Answers from the applet version alone and sends nothing to the card. *info is written only once
// the mechanism is accepted, so it is untouched on an error.
CK_RV CCardGemplus::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    // versionMajor is 0 until an application has been selected and its version read, so a card
    // asked before that is treated like an applet older than version 4.
    const bool version4 = versionMajor >= 4;
    // Version 4.40 gives a maximum of 4096 bits, version 4.30 gives 2048.
    const CK_ULONG rsaMaximum = version4 && versionMinor >= 40 ? 4096 : 2048;
    CK_ULONG minimum = 1024;
    CK_ULONG maximum = rsaMaximum;
    CK_FLAGS flags = 0;
    switch (mechanism)
    {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
        flags = CKF_HW | CKF_GENERATE_KEY_PAIR;
        break;
    case CKM_RSA_PKCS:
        flags = 0x67B01;
        break;
    case CKM_RSA_PKCS_OAEP:
    case CKM_RSA_PKCS_PSS:
    case CKM_EC_KEY_PAIR_GEN:
    case CKM_ECDSA:
    case CKM_ECDH1_DERIVE:
        // Applets below version 4 offer only RSA key generation and CKM_RSA_PKCS; the five
        // mechanisms grouped here are refused for them.
        if (!version4)
            return CKR_MECHANISM_INVALID;
        if (mechanism == CKM_RSA_PKCS_OAEP)
            flags = 0x67B01;
        else if (mechanism == CKM_RSA_PKCS_PSS)
            flags = CKF_HW | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY | CKF_VERIFY_RECOVER;
        else
        {
            // The elliptic curve mechanisms replace the RSA limits set above: their sizes are
            // curve sizes in bits, from 256 to 521.
            minimum = 256;
            maximum = 521;
            flags = mechanism == CKM_EC_KEY_PAIR_GEN ? CKF_HW | CKF_GENERATE_KEY_PAIR
                    : mechanism == CKM_ECDSA         ? CKF_HW | CKF_SIGN | CKF_VERIFY
                                                     : CKF_HW | CKF_DERIVE;
        }
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    info->ulMinKeySize = minimum;
    info->ulMaxKeySize = maximum;
    info->flags = flags;
    return CKR_OK;
}

// ---- Serial number -------------------------------------------------------------------

CK_RV CCardGemplus::GetSerialNumber(char* text, uint64_t* length)
{
    if (text == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The serial is at most 8 bytes, written as two hex digits each, so 16 characters must fit. On
    // success *length becomes the number of digits, 16 for a full serial.
    if (*length < 16)
    {
        TraceWrite("CardGemplus - Buffer too small");
        return CKR_DEVICE_ERROR;
    }
    uint8_t answer[64] = {};
    uint16_t sw = 0;
    const uint8_t* serial = answer;
    uint64_t count = 0;
    // The two GPK variants have a chip command that returns the 8-byte serial directly; the other
    // types are asked for their CPLC.
    if (typeCode == CARD_TYPE_GEMPLUS_GPK_08 || typeCode == CARD_TYPE_GEMPLUS_GPK_09)
    {
        uint64_t got = 8;
        const CK_RV rv = Command(0x80, 0xC0, 0x02, 0xA0, nullptr, 0, answer, &got, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardGemplus - Failed to read card serial number");
            return rv;
        }
        count = std::min<uint64_t>(got, 8);
    }
    else
    {
        // Only a plain GPK is moved to its card manager first. The other types are asked in
        // whatever application is current, so their selection is left as it was.
        if (typeCode == CARD_TYPE_GEMPLUS_GPK)
            SelectAID(kGemplusCardManagerAid, sizeof kGemplusCardManagerAid, nullptr);
        uint64_t got = kCplcLength;
        const CK_RV rv = Command(0x80, 0xCA, 0x9F, 0x7F, nullptr, 0, answer, &got, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardGemplus - Failed to read CPLC data");
            return rv;
        }
        got = std::min<uint64_t>(got, sizeof answer);
        // The CPLC data object (9F 7F and its value) begins with fields that
        // every card of a chip and system shares (fabricator, chip type,
        // system identifier and dates); the chip's own identity is the
        // fabrication date, the chip serial number and the batch number
        // (value bytes 10 to 17).  A shorter answer gives its first bytes.
        CCardTlvReader cursor(answer, got);
        CardTlvElement cplc;
        // The 8 bytes used start at value byte 10, so the value must hold at least 10 + 8 = 18
        // bytes. When the object does not parse or is shorter, serial still points at the start of
        // the answer.
        if (cursor.Next(&cplc) && cplc.tag == 0x9F7F && cplc.length >= 18)
            serial = cplc.value + 10;
        count = std::min<uint64_t>(got, 8);
    }
    HexEncode(serial, static_cast<size_t>(count), text, static_cast<size_t>(*length));
    *length = 2 * count;
    return CKR_OK;
}

// ---- Selection -------------------------------------------------------------------------

CK_RV CCardGemplus::SelectAID(const uint8_t* aid, uint64_t length, CardSpan*)
{
    // Reports success without sending anything. While secure messaging is active no application is
    // selected, and a null or empty AID is a request for nothing, so CKR_OK does not prove that a
    // SELECT took place.
    if (sm.smActive || aid == nullptr || length == 0)
        return CKR_OK;
    uint8_t answer[258] = {};
    uint64_t got = 256;
    uint16_t sw = 0;
    CK_RV rv = Command(0x00, 0xA4, 0x04, 0x00, aid, length, answer, &got, &sw);
    if (rv != CKR_OK)
        return rv;
    // The first AID a card accepts becomes the family AID and is not replaced here by later
    // selections; SelectApplet goes back to it on an IDPrime MD card.
    if (familyAid.length == 0)
    {
        rv = familyAid.Assign(aid, length);
        if (rv != CKR_OK)
            return rv;
    }
    // SelectApplet may pass currentAid's own bytes. Assigning a buffer from itself is avoided by
    // comparing the pointers, not the contents.
    if (currentAid.data != aid)
    {
        rv = currentAid.Assign(aid, length);
        if (rv != CKR_OK)
            return rv;
    }
    // Pending response bytes are collected, but they are not given to the caller: the response
    // parameter is unused in this version.
    rv = FetchResponse(&sw, answer, 256, &got);
    if (rv != CKR_OK)
        return rv;
    // Virtual, so a derived class reads its own version data. It runs after each accepted SELECT,
    // and the family's version returns at once when the version is already known.
    ReadAppletVersion();
    return CKR_OK;
}

// Brings the card back to the application its files belong to. An IDPrime MD returns to its family
// AID, or finds one by trying the two known AIDs; other types return to the AID selected last, or
// to the default of their type. The aid output is filled only for an IDPrime MD.
CK_RV CCardGemplus::SelectApplet(CBuffer* aid)
{
    if (typeCode == CARD_TYPE_IDPRIME_MD)
    {
        CK_RV rv;
        if (familyAid.length == 0)
        {
            rv = SelectAID(kGemplusIdPrimeAid, sizeof kGemplusIdPrimeAid, nullptr);
            if (rv != CKR_OK)
                rv = SelectAID(kGemplusIdPrimeAidOld, sizeof kGemplusIdPrimeAidOld, nullptr);
        }
        else
        {
            // A copy: SelectAID may replace currentAid, never familyAid.
            CBuffer chosen;
            rv = chosen.Assign(familyAid.data, familyAid.length);
            if (rv == CKR_OK)
                rv = SelectAID(chosen.data, chosen.length, nullptr);
        }
        if (rv != CKR_OK)
            return rv;
        if (aid != nullptr)
            return aid->Assign(familyAid.data, familyAid.length);
        return CKR_OK;
    }
    if (currentAid.length != 0)
        return SelectAID(currentAid.data, currentAid.length, nullptr);
    if (typeCode == CARD_TYPE_GEMXPRESSO)
        return SelectAID(kGemplusJavaCardAid, sizeof kGemplusJavaCardAid, nullptr);
    return SelectAID(kGemplusCardManagerAid, sizeof kGemplusCardManagerAid, nullptr);
}

CK_RV CCardGemplus::SendSelect(uint8_t p1, const uint8_t* bytes, uint64_t length, uint8_t* answer,
                               uint64_t* got, uint16_t* sw)
{
    *got = 256;
    *sw = 0;
    // Uses SendCommand rather than Command so that SelectFile can see 6A86 and 6B00 itself before
    // they are mapped to an error. The length and status word are reset on each call because the
    // retry reuses the same variables.
    return SendCommand(0x00, 0xA4, p1, 0x00, bytes, length, answer, got, sw, kTimeout);
}

// Selects the file, fetches its control information and takes the size and access conditions from
// it, starting secure messaging when the read condition asks for it. The second CardSpan is
// unused. fileSize, readCondition and updateCondition describe the file selected last, so they
// change with each selection that returns control information.
CK_RV CCardGemplus::SelectFile(CardPath* path, CardSpan* response, CardSpan*)
{
    if (path == nullptr || (path->length != 0 && path->path == nullptr))
        return CKR_ARGUMENTS_BAD;
    const uint8_t* bytes = path->path;
    uint64_t length = path->length;
    uint8_t p1 = 0x08;
    // P1 08 selects by path from the MF, and such a path leaves out the MF's own identifier. For
    // example 3F 00 50 15 00 25 is sent as 50 15 00 25. The test needs three bytes or more so that
    // a bare 3F 00 is not reduced to nothing.
    if (length >= 3 && bytes[0] == 0x3F && bytes[1] == 0x00)
    {
        bytes += 2;
        length -= 2;
    }
    else if (length == 2)
    {
        // Two bytes are a single file identifier and go out with P1 00, the MF's 3F 00 included.
        p1 = 0x00;
        // With a null AID the family's SelectAID returns at once, so this call has an effect only
        // where a derived class replaces it.
        if (!(bytes[0] == 0x3F && bytes[1] == 0x00))
            SelectAID(nullptr, 0, nullptr);
    }

    uint8_t answer[258] = {};
    uint64_t got = 0;
    uint16_t sw = 0;
    CK_RV rv = SendSelect(p1, bytes, length, answer, &got, &sw);
    if (rv != CKR_OK)
        return rv;
    // Both words say that the card does not accept P1 and P2, which can happen when another
    // application is current. The applet is selected again and the same SELECT sent once more. The
    // result of SelectApplet is not checked because the second status word decides.
    if (sw == 0x6A86 || sw == 0x6B00)
    {
        SelectApplet(nullptr);
        rv = SendSelect(p1, bytes, length, answer, &got, &sw);
        if (rv != CKR_OK)
            return rv;
    }
    rv = CheckStatusWord(sw);
    if (rv != CKR_OK)
        return rv;
    const uint8_t sw1 = static_cast<uint8_t>(sw >> 8);
    if (sw1 == 0x9F || sw1 == 0x61 || sw1 == 0x6C)
    {
        // The low byte tells how many bytes wait, with 00 standing for 256; GET RESPONSE then
        // fetches the control information.
        got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        rv = Command(0x00, 0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
        if (rv != CKR_OK)
            return rv;
    }
    got = std::min<uint64_t>(got, 256);
    // Four bytes or fewer are not parsed as control information.
    if (got > 4)
    {
        if (!TakeFileControl(answer, got))
        {
            TraceWrite("CardGemplus - Bad file control information");
            return CKR_DEVICE_ERROR;
        }
        // Bit 0x40 of the read condition asks for secure messaging. Once it has been started the
        // file is selected again from the beginning; the tests of smTried and smActive keep that
        // second pass from starting it once more. If it cannot be started, this is only traced and
        // the selection still succeeds.
        if ((readCondition & 0x40) != 0 && !smTried && !sm.smActive)
        {
            if (StartFileSecureMessaging())
            {
                smForFile = true;
                return SelectFile(path, response, nullptr);
            }
            TraceWrite("CardGemplus - File needs secure messaging, which is not available");
        }
    }
    if (response != nullptr && response->data != nullptr)
    {
        // The caller's length is the room on entry and the bytes copied on return; a longer answer
        // is cut without an error.
        const uint64_t copied = std::min(response->length, got);
        std::memcpy(response->data, answer, copied);
        response->length = copied;
    }
    return CKR_OK;
}

// The file's size (81 02) and its compact security attributes (8C: the
// access-mode byte, then one condition per mode bit, the read condition
// last and the update condition before it), found by walking the fields.
// False when a field's length runs past the answer: nothing after it is
// read.
bool CCardGemplus::TakeFileControl(const uint8_t* answer, uint64_t length)
{
    // The answer of these two variants is not parsed: their files count as 4096 bytes.
    if (typeCode == CARD_TYPE_GEMPLUS_GPK_08 || typeCode == CARD_TYPE_GEMPLUS_GPK_09)
    {
        fileSize = 4096;
        return true;
    }
    fileSize = 0;
    readCondition = 0;
    updateCondition = 0;
    bool sizeFound = false;
    bool conditionsFound = false;
    CCardTlvReader fields = CardControlFields(answer, length);
    CardTlvElement field;
    while (fields.Remaining() != 0)
    {
        if (!fields.Next(&field))
            return false;
        // Only the first size field counts, high byte first: 81 02 01 00 gives 256. A later
        // duplicate is passed over.
        if (field.tag == 0x81 && field.length == 2 && !sizeFound)
        {
            fileSize = static_cast<uint64_t>(field.value[0]) << 8 | field.value[1];
            sizeFound = true;
        }
        else if (field.tag == 0x8C && field.length >= 1 && !conditionsFound)
        {
            conditionsFound = true;
            const uint8_t mode = field.value[0];
            const uint64_t last = field.length - 1;
            // Conditions are found from the end because the read condition comes last. For 8C 03
            // 03 11 41 the mode byte is 03, last is 2, the read condition is 41 and the update
            // condition before it is 11. The checks on last keep the mode byte itself from being
            // taken as a condition.
            if ((mode & 0x01) != 0 && last >= 1)
                readCondition = field.value[last];
            if ((mode & 0x03) == 0x03 && last >= 2)
                updateCondition = field.value[last - 1];
        }
    }
    return true;
}

// ---- Applet version and data objects ----------------------------------------------

void CCardGemplus::ReadAppletVersion()
{
    // 0 means "not read yet", so the card is asked once and the result serves the whole life of
    // the object.
    if (versionMajor != 0)
        return;
    uint8_t answer[256] = {};
    uint64_t got = 0;
    if (GetData(0xDF, 0x30, answer, &got, 10, sizeof answer))
    {
        const auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
        // The text follows a three-byte header, DF 30 and its length. Eight bytes hold the form
        // v4.41, giving major 4 and minor 41.
        if (got == 8 && answer[3] == 'v' && digit(answer[4]) && answer[5] == '.' && digit(answer[6]) &&
            digit(answer[7]))
        {
            versionMajor = static_cast<uint8_t>(answer[4] - '0');
            // The minor version is kept as a two-digit number in both forms, so that comparisons
            // such as "40 or more" work whichever form the applet uses.
            versionMinor = static_cast<uint8_t>(10 * (answer[6] - '0') + (answer[7] - '0'));
        }
        else if (got == 10 && answer[3] >= '0' && answer[4] == '.' && digit(answer[5]) && answer[6] == '.' &&
                 digit(answer[7]) && answer[8] == '.')
        {
            versionMajor = static_cast<uint8_t>(answer[3] - '0');
            versionMinor = static_cast<uint8_t>(10 * (answer[5] - '0') + (answer[7] - '0'));
        }
    }
    // A failed read or an unknown form counts as version 1. Leaving 0 would make each later
    // selection ask the card again.
    if (versionMajor == 0)
        versionMajor = 1;
    TraceWrite("CardGemplus - Version v%u.%.2u", static_cast<unsigned>(versionMajor),
               static_cast<unsigned>(versionMinor));
}

// Reads one data object by GET DATA. expected is only the first Le, while capacity is the real
// room in out; *outLength is written only on success, so the caller's value survives a failure.
bool CCardGemplus::GetData(uint8_t p1, uint8_t p2, uint8_t* out, uint64_t* outLength, uint64_t expected,
                           uint64_t capacity)
{
    if (out == nullptr || outLength == nullptr || expected > capacity)
        return false;
    uint64_t got = expected;
    uint16_t sw = 0;
    if (SendCommand(0x00, 0xCA, p1, p2, nullptr, 0, out, &got, &sw, kTimeout) != CKR_OK)
        return false;
    const uint8_t sw1 = static_cast<uint8_t>(sw >> 8);
    if (sw1 == 0x61 || sw1 == 0x6C)
    {
        // The card named another length, so the same command is repeated with it. If 10 bytes were
        // expected and the card answers 6C 08, the second call asks for 8, and that exact count
        // lets ReadAppletVersion tell its two text forms apart.
        const uint64_t again = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        if (again > capacity)
            return false;
        got = again;
        if (SendCommand(0x00, 0xCA, p1, p2, nullptr, 0, out, &got, &sw, kTimeout) != CKR_OK)
            return false;
    }
    if (sw != 0x9000)
        return false;
    *outLength = got;
    return true;
}

CK_RV CCardGemplus::PutData(uint16_t tag, const uint8_t* data, uint64_t length)
{
    // 123 data bytes and the 5 header bytes fill the 128-byte block exactly. The limit also keeps
    // the outer length at 126 or less, which fits the one-byte length form. Nothing is sent when
    // the check fails.
    if (length > 123 || (data == nullptr && length != 0))
        return CKR_FUNCTION_FAILED;
    uint8_t block[128];
    block[0] = 0xA5;
    block[1] = static_cast<uint8_t>(length + 3);
    // The outer length counts the two tag bytes, the inner length byte and the data: 4 data bytes
    // give A5 07, the tag, 04 and the data.
    block[2] = static_cast<uint8_t>(tag >> 8);
    block[3] = static_cast<uint8_t>(tag);
    block[4] = static_cast<uint8_t>(length);
    if (length != 0)
        std::memcpy(block + 5, data, length);
    uint16_t sw = 0;
    sensitiveCommand = 1;
    const CK_RV rv = Command(0x00, 0xDB, 0x00, 0xFF, block, length + 5, nullptr, nullptr, &sw);
    sensitiveCommand = 0;
    // The block may hold secret data, so it is wiped before the result is examined, on success and
    // on failure alike.
    SecureWipe(block, sizeof block);
    if (rv != CKR_OK)
        TraceWrite("CardGemplus - Failed to put data");
    return rv;
}

bool CCardGemplus::GetKeyHeaderByte(uint8_t templateTag, uint16_t dataTag, uint8_t keyReference, uint8_t* out)
{
    if (out == nullptr)
        return false;
    *out = 0;
    // The request names the key with 83 01 and its reference inside the template, then the
    // two-byte tag of the wanted header field and 01 for one byte of it. The 03 counts only the
    // three bytes of the key reference.
    const uint8_t list[] = {templateTag,
                            0x03,
                            0x83,
                            0x01,
                            keyReference,
                            static_cast<uint8_t>(dataTag >> 8),
                            static_cast<uint8_t>(dataTag),
                            0x01};
    uint8_t answer[256] = {};
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    CK_RV rv = Command(0x00, 0xCB, 0x00, 0xFF, list, sizeof list, answer, &got, &sw);
    if (rv == CKR_OK && (sw >> 8) == 0x61)
    {
        got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        rv = Command(0x00, 0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
        if (rv == CKR_OK && sw == 0x9000 && got >= 1)
            *out = answer[0];
    }
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to get key header data");
        return false;
    }
    return true;
}

// Asks for one security environment and returns the PIN reference found in its authentication
// template, or 0 when the card does not answer completely or nothing fits. Only the low four bits
// of environment are sent, so 0x11 asks for environment 1.
uint8_t CCardGemplus::GetAuthenticationReference(uint8_t environment)
{
    const uint8_t list[] = {0x7B, 0x03, 0x80, 0x01, static_cast<uint8_t>(environment & 0x0F)};
    uint8_t answer[258] = {};
    uint64_t got = 0;
    // Both tests are needed: GetDataList also succeeds when an answer did not fit and left 6Cxx or
    // 61xx as the last status word.
    if (GetDataList(list, sizeof list, answer, 256, &got) != CKR_OK || lastStatusWord != 0x9000)
        return 0;
    CCardTlvReader outer(answer, got);
    CardTlvElement environmentTemplate;
    // The whole answer must be the one 7B template.
    if (!outer.Next(&environmentTemplate) || environmentTemplate.tag != 0x7B || outer.Remaining() != 0)
        return 0;
    CCardTlvReader inner(environmentTemplate.value, environmentTemplate.length);
    CardTlvElement object;
    while (inner.Next(&object))
    {
        // An A4 object of another length is skipped, but the first one with six bytes decides. For
        // 7B 08 A4 06 83 01 11 95 01 08 the result is 0x11; six bytes that do not begin with 83 01
        // end the search with 0.
        if (object.tag != 0xA4 || object.length != 6)
            continue;
        if (object.value[0] == 0x83 && object.value[1] == 0x01)
            return object.value[2];
        return 0;
    }
    return 0;
}
