// Fuzz target of the card layer's readers of card data.  The first byte of
// the input chooses
//   0  the card BER-TLV helpers (lengths of the first objects, the reader's
//      elements, the fields of a select answer, the wrapper taken off,
//      tagged-record lists);
//   1  the inflation of compressed card objects (every marker form, bare
//      zlib and gzip) into a buffer of a capacity the input gives;
//   2  the CardOS drivers (4.x and 5.x) over a reader whose card answers
//      from the input (CardFakes.h AnswerReader): the first frame is a
//      script of operations (select answers with their control parameters,
//      file reads, public-key files, chip data, key operations, the secure
//      messaging of the personalisation), the other frames the answers;
//   3  the card-data cache's card file: the rest of the input is the text
//      of a card's file, read by the cache's lookups and updates;
//   4  the Gemplus family driver over an AnswerReader as in 2: select
//      answers with their size and compact conditions, GET INFO, the CPLC,
//      file reads in bytes and GPK words, the applet version, PIN tries,
//      data-object lists, public keys and EF(Key Containers Info), the
//      unwrapping of secure-messaging answers under keys of the script,
//      the answers of signatures, decryption, ECDH and key generation and
//      the curve's domain parameters;
//   5  the ACS driver over an AnswerReader as in 2: GET VERSION, the CPLC,
//      file selection and reads, PIN commands, decryption in one command or
//      in halves and signatures into outputs of a room the script gives.
//   6  the .NET card service: the answer decoders and the exception table
//      over the script frame, then the driver's methods over an
//      AnswerReader as in 2 (the answers of the calls and of their GET
//      RESPONSE rounds), each into a buffer of exactly its room.
//   7  the IAS ECC driver over an AnswerReader as in 2: select answers with
//      their FCP (size, compact rules), EF(SN.ICC), key SDO headers of GET
//      DATA, the SO's challenge and response, signatures by both routes,
//      chained decipher answers and ECDH secrets;
//   8  the EstEID driver over an AnswerReader as in 2: the version of GET
//      DATA, select answers with their size (85 02) or record count
//      (82 05), records read as tagged lists, transparent files, the retry
//      counter records, PIN commands and the key operations' answers.
//   9  the JCOP driver over an AnswerReader as in 2: select answers with
//      their FCP (size 81 02, descriptor 82 01), reads with TLV counts,
//      public keys of a key file (GET DATA with its GET RESPONSE rounds)
//      or by reference, and the answers of the RSA operations;
//   10 the ActivIdentity driver over an AnswerReader as in 2: the CPLC,
//      GC settings, tag and value buffers read in chunks and searched as
//      an object store (compressed values inflated), raw RSA answers; and
//      the object store's walks over buffers of the script frame;
//  11  the Buypass driver over an AnswerReader as in 2: the serial number
//      answer, select answers with their size, files, records and key
//      files, the card status file, request answers, PIN commands, the
//      card challenge and the key operations' answers;
//  12  the CT-API reader's readers of terminal answers over a fake CT_data
//      that answers every call with the next frame of the input (the
//      manufacturer data object, the functional units, the ICC status,
//      REQUEST ICC into an ATR buffer of a room the input gives, card
//      answers and keypad answers); a frame longer than the room offered
//      is the driver's memory error;
//  13  the passport driver under a fixed BAC session: each frame is one
//      answer (a mode byte, then data) that the harness wraps as the chip
//      would: DO87 with the data encrypted (padded properly or not), DO99,
//      and a MAC that is right or spoiled; the driver reads whole files
//      (first-block DER headers, block loop) into outputs of a room the
//      mode gives, and the raw frame also goes unwrapped as it is;
//  14  the Cryptoflex driver over an AnswerReader as in 2 (an odd first
//      script byte: the Bull TBC80 driver on it): select answers with
//      their file information, reads, PIN commands and raw RSA answers;
//  15  the SetCOS drivers over an AnswerReader as in 2 (the script's first
//      byte chooses 3.4, 4.3 or 4.4): select answers with their FCI (size,
//      life cycle), reads with TLV counts, key components (GET DATA with
//      its GET RESPONSE rounds, or 8C with the bit alignment), signatures
//      and decryption in chained parts, PIN commands with the blocking
//      before a reset, and LIST FILES answers walked as directories.
//  16  the eGate driver over an AnswerReader as in 2: select answers with
//      their headers, key record files read for counting, importing and
//      reading public keys, DIRECTORY answers walked while deleting the
//      tree, generation and raw RSA answers (2048-bit blocks in halves).
//  17  the Proton and SND drivers over an AnswerReader as in 2 (an odd
//      first script byte: SND): select answers with their size, reads (the
//      SND key directory of 164 bytes rewritten, the key identifiers taken
//      from the answers), PIN commands with PIN 2 after PIN 1, and the
//      answers of the RSA commands into outputs of a room the script gives.
//  18  the FINEID and MyEID drivers over an AnswerReader as in 2: the
//      card information, select answers with their FCP, PIN objects,
//      signatures and key generation answers;
//  19  the Taglio driver over an AnswerReader as in 2: select answers with
//      their FCP, the card properties, compressed file reads and the
//      continued raw RSA answers.
#include "der/crypto/Ecc.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/ProductIdentity.h"
#include "pkcs11/cards/CCache.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardTlv.h"
#include "pkcs11/cards/acs/CCardACS.h"
#include "pkcs11/cards/activid/CCardActivId.h"
#include "pkcs11/cards/bull/CCardBull.h"
#include "pkcs11/cards/buypass/CCardBuypass.h"
#include "pkcs11/cards/cardos/CCardSiemens.h"
#include "pkcs11/cards/cryptoflex/CCardCryptoflex.h"
#include "pkcs11/cards/dotnet/CCardDotNet.h"
#include "pkcs11/cards/egate/CCardEgate.h"
#include "pkcs11/cards/esteid/CCardEstEID.h"
#include "pkcs11/cards/fineid/CCardFineid.h"
#include "pkcs11/cards/gemplus/CCardGemaltoIDPrimeMD.h"
#include "pkcs11/cards/gemplus/CCardGemplus.h"
#include "pkcs11/cards/iasecc/CCardECC.h"
#include "pkcs11/cards/jcop/CCardJcop.h"
#include "pkcs11/cards/passport/CCardPassport.h"
#include "pkcs11/cards/proton/CCardProton.h"
#include "pkcs11/cards/setcos/CCardSetec.h"
#include "pkcs11/cards/snd/CCardSND.h"
#include "pkcs11/cards/taglio/CCardTaglio.h"
#include "pkcs11/readers/CReaderCTAPI.h"
#include "pkcs11/readers/ReaderSettings.h"
#include "tests/fuzz/CardFakes.h"
#include "tests/fuzz/FuzzTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

using fuzz_cards::AnswerReader;
using fuzz_cards::Bytes;
using fuzz_cards::Frames;

void Tlv(const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    const uint64_t count = 1 + data[0] % 4;
    CardTlvTotalLength(data + 1, size - 1, count);
    // Every element the reader hands out lies within the bytes, and so
    // does every field of a select answer.
    CCardTlvReader reader(data + 1, size - 1);
    CardTlvElement element;
    while (reader.Next(&element))
        FUZZ_CHECK(element.value >= data + 1 && element.value + element.length <= data + size);
    FUZZ_CHECK(reader.Remaining() == 0);
    CCardTlvReader fields = CardControlFields(data + 1, size - 1);
    while (fields.Next(&element))
        FUZZ_CHECK(element.value >= data + 1 && element.value + element.length <= data + size);
    Bytes copy(data + 1, data + size);
    uint64_t length = copy.size();
    if (CardTlvStrip(copy.data(), &length) == CKR_OK)
        FUZZ_CHECK(length < copy.size());
    if (size >= 5)
    {
        const uint32_t tag = static_cast<uint32_t>(data[1]) << 24 | static_cast<uint32_t>(data[2]) << 16 |
                             static_cast<uint32_t>(data[3]) << 8 | data[4];
        const uint8_t* found = nullptr;
        uint64_t foundLength = 0;
        if (CardFindTaggedRecord(tag, data + 1, size - 1, &found, &foundLength))
            FUZZ_CHECK(found >= data + 1 && found + foundLength <= data + size);
    }
}

void Inflate(const uint8_t* data, size_t size)
{
    if (size < 3)
        return;
    // The object's room, and the card family (ActivIdentity cards store
    // the marker without the length).
    const uint64_t capacity = (static_cast<uint64_t>(data[0]) << 8 | data[1]) + 1;
    const bool activId = (data[2] & 1) != 0;
    data += 3;
    size -= 3;
    CCard card(nullptr);
    if (activId)
        card.typeCode = CARD_TYPE_ACTIVID;
    // The buffer is exactly as large as the larger of the two, so that the
    // address sanitizer sees a write past the capacity.
    std::vector<uint8_t> buffer(std::max<uint64_t>(capacity, size));
    std::copy(data, data + size, buffer.begin());
    uint64_t length = size;
    if (card.UncompressData(buffer.data(), &length, buffer.size()))
        FUZZ_CHECK(length <= buffer.size());
}

// The paths the driver operations use, chosen by a script byte.
const Bytes kPaths[] = {{0x3F, 0x00}, {0x3F, 0x00, 0x50, 0x15},
                        {0x50, 0x15}, {0x3F, 0x00, 0x50, 0x15, 0x50, 0x31},
                        {0x44, 0x01}, {}};

// The path a script byte names by its high nibble, from a driver's list.
template <size_t N> CardPath ScriptPath(const Bytes (&paths)[N], uint8_t op)
{
    CardPath path;
    const Bytes& chosen = paths[(op >> 4) % N];
    path.SetPath(chosen.data(), chosen.size());
    return path;
}

// The operations every driver script shares: a selection whose answer is
// kept in a buffer of the room the script byte gives, and a file read into
// a buffer of exactly its room, so that a write past either shows.
void SelectWith(CCard& card, CardPath* path, uint8_t op)
{
    uint8_t answer[300];
    CardSpan response{(op & 0x80) ? sizeof answer : 8, answer};
    if (card.SelectFile(path, &response, nullptr) == CKR_OK)
        FUZZ_CHECK(response.length <= sizeof answer);
}

void ReadWith(CCard& card, CardPath* path, uint8_t op, uint64_t offsetStep)
{
    const uint64_t room = 64u << (op >> 6);
    std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
    CardSpan span{room, out.get()};
    path->reference = ((op >> 4) & 3) * offsetStep;
    if (card.ReadFile(path, &span, nullptr, (op >> 4) % 3) == CKR_OK)
        FUZZ_CHECK(span.length <= room);
}

void CardOs(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    if (!frames.Next(&script, &scriptLength) || scriptLength == 0)
        return;
    // The answers are what follows the script.
    AnswerReader reader(frames.Rest(), frames.Left());
    static const uint8_t kAtr[] = {0x3B, 0xD2, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x01, 0x14};
    std::unique_ptr<CCardSiemens> card;
    if (script[0] & 1)
        card = std::make_unique<CCardSiemens50>(&reader, kAtr, sizeof kAtr);
    else
        card = std::make_unique<CCardSiemens>(&reader, kAtr, sizeof kAtr);

    PinRecord so;
    so.pinType = CARD_PIN_SO;
    so.reference = 0;
    so.SetValue(reinterpret_cast<const uint8_t*>("0123456789ABCDEF"), 16);
    PinRecord user;
    user.pinType = CARD_PIN_USER1;
    user.reference = 0x81;
    user.SetValue(reinterpret_cast<const uint8_t*>("123456"), 6);
    CardAccessList access;

    for (size_t i = 1; i < scriptLength && i < 24; ++i)
    {
        const uint8_t op = script[i];
        CardPath path = ScriptPath(kPaths, op);
        switch (op & 0x0F)
        {
        case 0:
            SelectWith(*card, &path, op);
            break;
        case 1:
            ReadWith(*card, &path, op, 1);
            break;
        case 2:
        {
            auto key = std::make_unique<CardKeyRecord>();
            path.reference = 1 + (op >> 6);
            if (card->ReadPublicKey(&path, key.get()) == CKR_OK)
                FUZZ_CHECK(key->modulusLength <= sizeof key->modulus &&
                           key->publicExponentLength <= sizeof key->publicExponent);
            break;
        }
        case 3:
        {
            char text[40] = {};
            uint64_t length = (op & 0x80) ? 16 : 32;
            if (card->GetSerialNumber(text, &length) == CKR_OK)
                FUZZ_CHECK(length < 32);
            break;
        }
        case 4:
            card->IsMFPresent();
            break;
        case 5:
            card->FindFreeFileId(op >> 4, &path);
            FUZZ_CHECK(path.length <= CARD_PATH_INLINE);
            break;
        case 6:
        case 7:
        {
            const uint8_t input[32] = {1, 2, 3};
            uint8_t out[600];
            CardSpan in{(op & 0x80) ? sizeof input : 20, const_cast<uint8_t*>(input)};
            CardSpan output{(op & 0x40) ? sizeof out : 64, out};
            path.reference = 1;
            CK_RV rv = (op & 0x0F) == 6
                           ? card->Sign((op & 0x20) ? CKM_ECDSA : CKM_RSA_PKCS, &path, &user, &in, &output)
                           : card->Decrypt(CKM_RSA_PKCS, 0, &path, &user, &in, &output);
            if (rv == CKR_OK)
                FUZZ_CHECK(output.length <= sizeof out);
            break;
        }
        case 8:
            card->VerifyPin(&so);
            break;
        case 9:
            card->SetStartKey(&so);
            break;
        case 10:
        {
            const uint8_t content[] = {0x30, 0x03, 0x02, 0x01, 0x00};
            const CardSpan span{sizeof content, const_cast<uint8_t*>(content)};
            if (op & 0x80)
                card->CreateDF(256, &span, &access, &so, &path);
            else
                card->CreateEF(64, &span, &access, &so, &path);
            break;
        }
        case 11:
            card->DeleteAllFiles(&so);
            break;
        case 12:
        {
            static const uint8_t kAid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50,
                                           0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
            uint8_t answer[256];
            CardSpan response{sizeof answer, answer};
            card->SelectAID(kAid, sizeof kAid, &response);
            break;
        }
        case 13:
            card->TraceCardInfo();
            break;
        case 14:
        {
            auto key = std::make_unique<CardKeyRecord>();
            key->keyType = CARD_KEY_RSA;
            key->generateOnCard = 1;
            key->keySize = (op & 0x80) ? 2048 : 1024;
            card->CreateKey(key.get(), &access, &so, &path);
            FUZZ_CHECK(key->modulusLength <= sizeof key->modulus);
            break;
        }
        default:
            card->ChangePin(&user, &user);
            break;
        }
    }
}

// The Gemplus family: the first script byte picks GPK (its constructor's
// GET INFO and card manager come first), GemXpresso or IDPrime MD; every
// further byte an operation (low nibble) and a path (high nibble).
void Gemplus(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    if (!frames.Next(&script, &scriptLength) || scriptLength == 0)
        return;
    AnswerReader reader(frames.Rest(), frames.Left());
    std::unique_ptr<CCardGemplus> card;
    switch (script[0] % 3)
    {
    case 0:
        card = std::make_unique<CCardGemplusGPK>(&reader, nullptr, 0);
        break;
    case 1:
        card = std::make_unique<CCardGemXpresso>(&reader, nullptr, 0);
        break;
    default:
        card = std::make_unique<CCardGemaltoIDPrimeMD>(&reader, nullptr, 0, -1);
        break;
    }
    static const uint8_t kRoot[] = {0x3F, 0x00, 0x50, 0x15};
    card->SetRootPath(kRoot, sizeof kRoot);
    PinRecord user;
    user.pinType = CARD_PIN_USER1;
    user.reference = 0x11;
    user.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    for (size_t i = 1; i < scriptLength && i < 24; ++i)
    {
        const uint8_t op = script[i];
        CardPath path = ScriptPath(kPaths, op);
        switch (op & 0x0F)
        {
        case 0:
            SelectWith(*card, &path, op);
            break;
        case 1:
            // Offsets in whole words, as a GPK reads them.
            ReadWith(*card, &path, op, 4);
            break;
        case 2:
        {
            char text[40] = {};
            uint64_t length = (op & 0x80) ? 16 : 32;
            // IDPrime MD: EF 0025 (the model, at most 16 characters), EF
            // 0027 of an SIS variant (19), EF 0201 or the CPLC (16).
            auto* md = dynamic_cast<CCardGemaltoIDPrimeMD*>(card.get());
            if (card->GetSerialNumber(text, &length) == CKR_OK)
                FUZZ_CHECK(length <= (md != nullptr ? 19u : 16u));
            if (md != nullptr && md->modelText != nullptr)
                FUZZ_CHECK(std::strlen(md->modelText) <= 16);
            break;
        }
        case 3:
        {
            CBuffer aid;
            card->SelectApplet((op & 0x80) ? &aid : nullptr);
            break;
        }
        case 4:
            card->GetPinStatus(&user, (op & 0x80) != 0);
            break;
        case 5:
            path.size = (op & 0x80) ? 256 : 2048;
            card->FindFreeFileId(0x40000 | ((op & 0x40) ? 0x4000000 : 0), &path);
            FUZZ_CHECK(path.length <= CARD_PATH_INLINE);
            break;
        case 6:
        {
            auto key = std::make_unique<CardKeyRecord>();
            key->keyType = static_cast<uint8_t>((op >> 4) % 3);
            path.reference = 1 + (op >> 6);
            if (card->ReadPublicKey(&path, key.get()) == CKR_OK)
                FUZZ_CHECK(key->modulusLength <= sizeof key->modulus && key->coordinateSize <= 66 &&
                           key->curveOidLength <= sizeof key->curveOid);
            break;
        }
        case 7:
            card->GetAuthenticationReference(op >> 4);
            break;
        case 8:
        {
            uint8_t header = 0;
            card->GetKeyHeaderByte(0xB6, 0x0092, 1 + (op >> 4), &header);
            break;
        }
        case 9:
            // IDPrime MD: its label, memory and PIN policy too.
            card->versionMajor = 0;
            card->ReadAppletVersion();
            break;
        case 10:
            card->VerifyPin(&user);
            break;
        case 11:
        {
            uint64_t answer = 0;
            card->CheckAccessibility(&path, 0x11, (op & 0x80) ? 0x10000 : 0, &answer);
            break;
        }
        case 12:
        {
            // A wrapped command whose answer (99, 87/85, 8E objects) comes
            // from the input, under session keys of the script's bytes.
            card->sm.smActive = 1;
            card->sm.blockSize = (op & 0x80) ? 16 : 8;
            for (size_t k = 0; k < 16; ++k)
            {
                card->sm.sessionMacKey[k] = script[k % scriptLength];
                card->sm.sessionEncKey[k] = static_cast<uint8_t>(script[k % scriptLength] ^ 0x5A);
            }
            uint8_t out[64];
            uint64_t length = (op & 0x40) ? sizeof out : 8;
            const uint64_t asked = length;
            uint16_t sw = 0;
            if (card->SendCommand(0x0C, 0xB0, 0x00, 0x00, nullptr, 0, out, &length, &sw, 500) == CKR_OK)
                FUZZ_CHECK(length <= asked);
            break;
        }
        case 13:
        {
            // The private operations: an answer never passes the room given.
            card->versionMajor = 4;
            uint8_t input[66] = {0x30, 0x21, 0x30, 0x09};
            uint8_t out[300];
            const uint64_t room = (op & 0x80) ? sizeof out : 64;
            CardSpan in{(op & 0x40) ? 35u : 32u, input};
            CardSpan output{room, out};
            path.reference = 1;
            CK_RV rv = CKR_OK;
            switch ((op >> 4) & 3)
            {
            case 0:
                rv = card->Sign(CKM_RSA_PKCS, &path, &user, &in, &output);
                break;
            case 1:
                rv = card->Sign(CKM_ECDSA, &path, &user, &in, &output);
                break;
            case 2:
                rv = card->Decrypt(CKM_RSA_PKCS, 0, &path, &user, &in, &output);
                break;
            default:
                in.length = 64;
                rv = card->DeriveKey(CKM_ECDH1_DERIVE, &path, &user, &in, &output);
                break;
            }
            if (rv == CKR_OK)
                FUZZ_CHECK(output.length <= room);
            break;
        }
        case 14:
        {
            // The answers of key generation and of the curve's parameters.
            auto key = std::make_unique<CardKeyRecord>();
            key->keyType = (op & 0x10) ? CARD_KEY_EC : CARD_KEY_RSA;
            key->keyReference = 1 + (op >> 6);
            key->keySize = (op & 0x20) ? 0 : 2048;
            key->publicExponentLength = 3;
            key->publicExponent[0] = 0x01;
            key->publicExponent[2] = 0x01;
            static const uint8_t kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
            std::copy(kP256, kP256 + sizeof kP256, key->curveOid);
            key->curveOidLength = sizeof kP256;
            if (card->GenerateKey(key.get()) == CKR_OK)
                FUZZ_CHECK(key->modulusLength <= sizeof key->modulus && key->coordinateSize <= 66);
            EccCurve* curve = card->ReadKeyCurve(1);
            if (curve != nullptr)
                FUZZ_CHECK(curve->name != nullptr && curve->bytes <= 66);
            EccCurveFree(curve);
            break;
        }
        default:
        {
            const uint8_t content[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
            const CardSpan span{(op & 0x80) ? sizeof content : 4, const_cast<uint8_t*>(content)};
            path.reference = (op >> 5) & 3;
            card->WriteFile(&path, &span, nullptr);
            break;
        }
        }
    }
}

// The ACS driver: every script byte an operation (low nibble) and a path
// or room (high nibble).
void Acs(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    if (!frames.Next(&script, &scriptLength) || scriptLength == 0)
        return;
    AnswerReader reader(frames.Rest(), frames.Left());
    CCardACS card(&reader);
    static const uint8_t kPin[] = {'1', '2', '3', '4'};
    PinRecord user;
    user.pinType = CARD_PIN_USER1;
    user.reference = 0x01;
    user.SetValue(kPin, sizeof kPin);
    for (size_t i = 0; i < scriptLength && i < 24; ++i)
    {
        const uint8_t op = script[i];
        CardPath path = ScriptPath(kPaths, op);
        switch (op & 0x07)
        {
        case 0:
            SelectWith(card, &path, op);
            break;
        case 1:
            ReadWith(card, &path, op, 100);
            break;
        case 2:
        {
            uint8_t version[2] = {};
            card.GetAppletVersion((op & 0x80) ? version : nullptr);
            char text[17] = {};
            uint64_t length = (op & 0x40) ? 16 : 15;
            if (card.GetSerialNumber(text, &length) == CKR_OK)
                FUZZ_CHECK(length <= 16);
            break;
        }
        case 3:
            card.VerifyPin(&user);
            break;
        default:
        {
            // Decryption (halves from a room of 256) or a signature, into
            // an output of exactly its room.
            const uint64_t room = (op & 0x80) ? 256 : 128 >> ((op >> 5) & 3);
            Bytes input((op & 0x08) ? 256 : 128, 0x5A);
            std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
            const CardSpan in{input.size(), input.data()};
            CardSpan output{room, out.get()};
            path.reference = 0x0401;
            const CK_RV rv = (op & 0x07) == 7 ? card.Sign(CKM_RSA_PKCS, &path, &user, &in, &output)
                                              : card.Decrypt((op & 0x07) == 4 ? CKM_RSA_PKCS : CKM_RSA_X_509,
                                                             0, &path, &user, &in, &output);
            if (rv == CKR_OK)
                FUZZ_CHECK(output.length <= room);
            break;
        }
        }
    }
}

// The EstEID driver: the first script byte picks the ATR (generation 1
// sends nothing at construction, generation 3 selects its application and
// reads its version); every further byte an operation (low nibble) and a
// path (high nibble).
void EstEid(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    if (!frames.Next(&script, &scriptLength) || scriptLength == 0)
        return;
    AnswerReader reader(frames.Rest(), frames.Left());
    static const uint8_t kGeneration1[] = {0x3B, 0x5E, 0x11, 0xFF, 0x45, 0x73, 0x74, 0x45, 0x49,
                                           0x44, 0x20, 0x76, 0x65, 0x72, 0x20, 0x31, 0x2E, 0x30};
    static const uint8_t kGeneration3[] = {0x3B, 0xFA, 0x18, 0x00, 0x00, 0x80, 0x31, 0xFE, 0x45, 0xFE,
                                           0x65, 0x49, 0x44, 0x20, 0x2F, 0x20, 0x50, 0x4B, 0x49, 0x03};
    const bool first = script[0] % 2 == 0;
    CCardEstEID card(&reader, first ? kGeneration1 : kGeneration3,
                     first ? sizeof kGeneration1 : sizeof kGeneration3);
    static const Bytes kEstEidPaths[] = {{0x3F, 0x00, 0xEE, 0xEE, 0x50, 0x44},
                                         {0x3F, 0x00, 0xEE, 0xEE, 0xAA, 0xCE},
                                         {0x3F, 0x00, 0x00, 0x16},
                                         {0xEE, 0xEE},
                                         {}};
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = 1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("12345"), 5);
    PinRecord puk = pin;
    puk.pinType = CARD_PIN_USER1 | CARD_PIN_UNBLOCK;
    for (size_t i = 1; i < scriptLength && i < 24; ++i)
    {
        const uint8_t op = script[i];
        CardPath path = ScriptPath(kEstEidPaths, op);
        switch (op & 0x07)
        {
        case 0:
            SelectWith(card, &path, op);
            break;
        case 1:
            ReadWith(card, &path, op, 1);
            break;
        case 2:
        {
            // Records of the selected file into a room the byte gives.
            const uint64_t room = 16u << (op >> 6);
            std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
            CardSpan span{room, out.get()};
            if (card.ReadRecords((op >> 4) & 3, &span, static_cast<uint8_t>((op >> 3) & 1 ? 0 : 2)) == CKR_OK)
                FUZZ_CHECK(span.length <= room);
            break;
        }
        case 3:
            pin.pinType = (op & 0x80) ? CARD_PIN_USER2 : CARD_PIN_USER1;
            card.GetPinStatus(&pin, true);
            break;
        case 4:
            if (op & 0x80)
                card.VerifyPin(&pin);
            else if (op & 0x40)
                card.ChangePin(&pin, &pin);
            else
                card.UnlockPin(&puk, &pin);
            break;
        default:
        {
            // A signature of either key or a decryption into a room of 64
            // or 512 bytes.
            uint8_t out[512];
            CardSpan output{(op & 0x80) ? sizeof out : 64, out};
            uint8_t block[256] = {};
            const CardSpan input{(op & 0x40) ? sizeof block : 35, block};
            path.reference = 0x1100;
            pin.pinType = (op & 0x08) ? CARD_PIN_USER2 : CARD_PIN_USER1;
            const CK_RV rv = (op & 0x07) == 5 ? card.Sign(CKM_RSA_PKCS, &path, &pin, &input, &output)
                                              : card.Decrypt(CKM_RSA_PKCS, 0, &path, &pin, &input, &output);
            if (rv == CKR_OK)
                FUZZ_CHECK(output.length <= ((op & 0x80) ? sizeof out : 64));
            break;
        }
        }
    }
}

// The Buypass driver: every script byte an operation (low nibble) and a
// path or room (high nibble).
void Buypass(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    if (!frames.Next(&script, &scriptLength) || scriptLength == 0)
        return;
    AnswerReader reader(frames.Rest(), frames.Left());
    CCardBuypass card(&reader);
    static const uint8_t kAid[] = {0xA0, 0x00, 0x00, 0x00, 0x88, 0x10, 0x22, 0x01};
    card.SelectAID(kAid, sizeof kAid, nullptr);
    static const Bytes kBuypassPaths[] = {
        {0x3F, 0x00, 0x2F, 0x00},
        {0x14, 0x00},
        {0x14, 0x01},
        {0x12, 0x00},
        {0x3F, 0x00, 0xB0, 0x00, 0x13, 0x00},
        {0x3F, 0x00},
    };
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = 0x80;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234\xFF\xFF\xFF\xFF"), 8);
    PinRecord other = pin;
    for (size_t i = 0; i < scriptLength && i < 24; ++i)
    {
        const uint8_t op = script[i];
        CardPath path = ScriptPath(kBuypassPaths, op);
        switch (op & 0x07)
        {
        case 0:
            SelectWith(card, &path, op);
            break;
        case 1:
            ReadWith(card, &path, op, 300);
            break;
        case 2:
        {
            char text[17] = {};
            uint64_t length = (op & 0x80) ? 16 : 4;
            if (card.GetSerialNumber(text, &length) == CKR_OK)
                FUZZ_CHECK(length <= 16);
            uint8_t type = 0, unlock = 0, request = 0;
            uint8_t freshness[BUYPASS_FRESHNESS_LENGTH];
            if (card.ReadCardStatus(&type, &unlock, &request, freshness))
                FUZZ_CHECK(type <= 3 && (unlock & ~0x0C) == 0 && request <= 0x0F);
            break;
        }
        case 3:
        {
            CardKeyRecord key;
            if (card.ReadPublicKey(&path, &key) == CKR_OK)
                FUZZ_CHECK(key.modulusLength <= sizeof key.modulus);
            uint8_t answer[BUYPASS_REQUEST_LENGTH];
            CardSpan span{sizeof answer, answer};
            if (card.GetRequestResponse(op >> 4, &span) == CKR_OK)
                FUZZ_CHECK(span.length == BUYPASS_REQUEST_LENGTH);
            break;
        }
        case 4:
            other.reference = static_cast<uint8_t>(0x80 + ((op >> 4) % 5));
            if (op & 0x80)
                card.GetPinStatus(&other, true);
            else if (op & 0x40)
                card.ChangePin(&other, &pin);
            else
                card.UnlockPin(&other, &pin);
            break;
        case 5:
        {
            uint8_t challenge[8];
            CardSpan span{sizeof challenge, challenge};
            if (card.GenerateRandom(0, &span) == CKR_OK)
                FUZZ_CHECK(span.length <= sizeof challenge);
            break;
        }
        default:
        {
            // A raw signature, decryption or 3DES encryption into a room of
            // 64 or 512 bytes.
            uint8_t out[512];
            const uint64_t room = (op & 0x80) ? sizeof out : 64;
            CardSpan output{room, out};
            uint8_t block[256] = {};
            const CardSpan input{(op & 0x40) ? sizeof block : 16, block};
            CK_RV rv;
            if ((op & 0x07) == 7)
                rv = card.Encrypt(CKM_DES3_CBC_PAD, &path, &pin, &input, &output);
            else if (op & 0x08)
                rv = card.Sign(CKM_RSA_X_509, &path, &pin, &input, &output);
            else
                rv = card.Decrypt(CKM_RSA_X_509, 0, &path, &pin, &input, &output);
            if (rv == CKR_OK)
                FUZZ_CHECK(output.length <= room);
            break;
        }
        }
    }
}

uint64_t g_now = 1797501600;
// The IAS ECC driver: the first script byte picks the flavour (bit 0
// Gemalto, bit 1 Oberthur) and the version (bit 2: 2.0); every further byte
// an operation (low nibble) and a path (high nibble).
void IasEcc(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    if (!frames.Next(&script, &scriptLength) || scriptLength == 0)
        return;
    AnswerReader reader(frames.Rest(), frames.Left());
    CCardECC card(&reader, nullptr, 0);
    card.gemaltoFlavour = script[0] & 1;
    card.oberthurFlavour = (script[0] >> 1) & 1;
    if (script[0] & 4)
        card.versionMajor = 2;
    PinRecord user;
    user.pinType = CARD_PIN_USER1;
    user.reference = 0x81;
    user.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    for (size_t i = 1; i < scriptLength && i < 24; ++i)
    {
        const uint8_t op = script[i];
        CardPath path;
        const Bytes& chosen = kPaths[(op >> 4) % (sizeof kPaths / sizeof kPaths[0])];
        path.SetPath(chosen.data(), chosen.size());
        uint8_t out[600];
        const uint64_t room = (op & 0x80) ? sizeof out : 64;
        CardSpan output{room, out};
        switch (op & 0x0F)
        {
        case 0:
            SelectWith(card, &path, op);
            break;
        case 1:
            ReadWith(card, &path, op, 231);
            break;
        case 2:
        {
            char text[40] = {};
            uint64_t length = (op & 0x80) ? 8 : 32;
            if (card.GetSerialNumber(text, &length) == CKR_OK)
                FUZZ_CHECK(length <= 20);
            break;
        }
        case 3:
        {
            const uint8_t aid[] = {0xE8, 0x28, 0xBD, 0x08, 0x0F};
            card.SelectAID((op & 0x80) ? aid : nullptr, (op & 0x80) ? sizeof aid : 0, nullptr);
            break;
        }
        case 4:
            card.GetPinStatus(&user, (op & 0x80) != 0);
            break;
        case 5:
        {
            uint8_t pinType = 0;
            uint64_t bits = 0;
            uint8_t operations = 0;
            if (card.GetKeyInfo(1 + (op >> 4), &pinType, &bits, &operations) == CKR_OK)
                FUZZ_CHECK(pinType != 0 && operations != 0 && (operations & 0x8F) == 0);
            break;
        }
        case 6:
        case 7:
        {
            // A DigestInfo, a raw hash or an odd length; RSA or ECDSA.
            const uint64_t lengths[] = {51, 32, 36, 20};
            const Bytes input(lengths[(op >> 4) & 3], 0x5A);
            const CardSpan in{input.size(), const_cast<uint8_t*>(input.data())};
            path.reference = 1;
            if (card.Sign((op & 0x0F) == 6 ? CKM_RSA_PKCS : CKM_ECDSA, &path, &user, &in, &output) == CKR_OK)
                FUZZ_CHECK(output.length <= room);
            break;
        }
        case 8:
        {
            const Bytes cryptogram((op & 0x40) ? 256 : 128, 0xC3);
            const CardSpan in{cryptogram.size(), const_cast<uint8_t*>(cryptogram.data())};
            path.reference = 1;
            if (card.Decrypt((op & 0x20) ? CKM_RSA_PKCS_OAEP : CKM_RSA_PKCS, 0, &path, &user, &in, &output) ==
                CKR_OK)
                FUZZ_CHECK(output.length <= room);
            break;
        }
        case 9:
        {
            const Bytes point(64, 0x11);
            const CardSpan in{point.size(), const_cast<uint8_t*>(point.data())};
            path.reference = 2;
            if (card.DeriveKey(CKM_ECDH1_DERIVE, &path, &user, &in, &output) == CKR_OK)
                FUZZ_CHECK(output.length <= room);
            break;
        }
        case 10:
        {
            // The SO forms: digits, a key, and a response after a challenge.
            PinRecord so;
            so.pinType = CARD_PIN_SO;
            so.reference = 0x83;
            const Bytes value((op & 0x40) ? 16 : 8, (op & 0x20) ? 0x00 : 0x37);
            so.SetValue(value.data(), value.size());
            if (op & 0x80)
            {
                uint8_t challenge[8];
                CardSpan span{8, challenge};
                card.GenerateRandom(0, &span);
            }
            card.VerifyPin(&so);
            break;
        }
        case 11:
        {
            CardAccessList access;
            access.access[0] = CARD_ACCESS_ALWAYS;
            access.access[1] = op >> 4;
            const uint8_t content[] = {1, 2, 3, 4, 5};
            const CardSpan span{sizeof content, const_cast<uint8_t*>(content)};
            if (op & 0x80)
                card.CreateDF(0, &span, &access, nullptr, &path);
            else
                card.CreateEF(op & 0x70, &span, &access, nullptr, &path);
            break;
        }
        case 12:
        {
            // A wrapped command whose answer (87/85, 99, 8E objects) comes
            // from the input, under session keys of the script's bytes.
            card.secureChannelOn = 1;
            for (size_t k = 0; k < 16; ++k)
            {
                card.channel.sessionMac[k] = script[k % scriptLength];
                card.channel.sessionEnc[k] = static_cast<uint8_t>(script[k % scriptLength] ^ 0x5A);
            }
            const uint8_t data[] = {0x01, 0x02, 0x03};
            uint64_t length = room;
            uint16_t sw = 0;
            if (card.SendCommand(0x00, (op & 0x40) ? 0xCB : 0xD6, 0x00, 0x00, data, sizeof data,
                                 (op & 0x20) ? out : nullptr, (op & 0x20) ? &length : nullptr, &sw,
                                 500) == CKR_OK &&
                (op & 0x20))
                FUZZ_CHECK(length <= room);
            card.CloseSecureChannel();
            break;
        }
        case 13:
        {
            // The public key SDO of a reference: RSA, EC, or both in turn.
            auto key = std::make_unique<CardKeyRecord>();
            key->keyType = static_cast<uint8_t>((op >> 4) % 3);
            path.reference = 1 + (op >> 6);
            if (card.ReadPublicKey(&path, key.get()) == CKR_OK)
                FUZZ_CHECK(key->modulusLength <= sizeof key->modulus &&
                           key->coordinateSize <= sizeof key->pointX &&
                           key->curveOidLength <= sizeof key->curveOid);
            break;
        }
        case 14:
        {
            // A new key (generated or an EC import), a free reference, a key
            // deleted.
            auto key = std::make_unique<CardKeyRecord>();
            key->keyType = (op & 0x10) ? CARD_KEY_EC : CARD_KEY_RSA;
            key->generateOnCard = (op & 0x20) ? 0 : 1;
            key->keySize = (op & 0x10) ? 256 : 2048;
            static const uint8_t kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
            std::memcpy(key->curveOid, kP256, sizeof kP256);
            key->curveOidLength = sizeof kP256;
            key->ecPrivateLength = 32;
            std::memset(key->ecPrivate, 0x42, 32);
            CardAccessList access;
            access.access[0] = CARD_PIN_USER1;
            CardPath keyPath;
            keyPath.reference = 0x84;
            if (op & 0x40)
                card.CreateKey(key.get(), &access, &user, &keyPath);
            else if (op & 0x80)
            {
                card.verifiedPin1 = 0x81;
                card.FindFreeFileId(0x40000 | ((op >> 5) & 1), &keyPath);
            }
            else
                card.DeleteFile(&keyPath, nullptr);
            FUZZ_CHECK(key->modulusLength <= sizeof key->modulus);
            break;
        }
        default:
        {
            const uint8_t content[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
            const CardSpan span{(op & 0x80) ? sizeof content : 4, const_cast<uint8_t*>(content)};
            path.reference = (op >> 5) & 3;
            card.WriteFile(&path, &span, nullptr);
            break;
        }
        }
    }
}

// The JCOP driver: every script byte an operation (low three bits) and a
// path (high nibble).
void Jcop(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    if (!frames.Next(&script, &scriptLength) || scriptLength == 0)
        return;
    AnswerReader reader(frames.Rest(), frames.Left());
    CCardJcop card(&reader, script, scriptLength);
    static const uint8_t kAid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
    if (script[0] & 1)
        card.currentAid.Assign(kAid, sizeof kAid);
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = 1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    static const Bytes kJcopPaths[] = {
        {0x3F, 0x00, 0x50, 0x15, 0x4B, 0x01}, {0x4B, 0x01}, {0x3F, 0xFF, 0x44, 0x02}, {0x3F, 0x00}, {}};
    for (size_t i = 1; i < scriptLength && i < 24; ++i)
    {
        const uint8_t op = script[i];
        CardPath path = ScriptPath(kJcopPaths, op);
        uint8_t out[600];
        const uint64_t room = (op & 0x80) ? sizeof out : 64;
        CardSpan output{room, out};
        switch (op & 0x07)
        {
        case 0:
            SelectWith(card, &path, op);
            break;
        case 1:
            ReadWith(card, &path, op, 1);
            break;
        case 2:
        {
            auto key = std::make_unique<CardKeyRecord>();
            path.reference = 1;
            if (card.ReadPublicKey(&path, key.get()) == CKR_OK)
                FUZZ_CHECK(key->modulusLength <= sizeof key->modulus &&
                           key->publicExponentLength <= sizeof key->publicExponent);
            break;
        }
        case 3:
        case 4:
        {
            const Bytes input((op & 0x40) ? 256 : 51, 0x5A);
            const CardSpan in{input.size(), const_cast<uint8_t*>(input.data())};
            path.reference = 1;
            const CK_RV rv = (op & 0x07) == 3 ? card.Sign(CKM_RSA_PKCS, &path, &pin, &in, &output)
                                              : card.Decrypt(CKM_RSA_PKCS, 0, &path, &pin, &in, &output);
            if (rv == CKR_OK)
                FUZZ_CHECK(output.length <= room);
            break;
        }
        case 5:
            if (op & 0x80)
                card.UnlockPin(&pin, &pin);
            else
                card.VerifyPin(&pin);
            break;
        default:
        {
            const uint8_t content[] = {0x30, 0x03, 0x02, 0x01, 0x00};
            const CardSpan span{sizeof content, const_cast<uint8_t*>(content)};
            path.reference = (op >> 5) & 3;
            card.WriteFile(&path, &span, nullptr);
            break;
        }
        }
    }
}

// The Cryptoflex driver (odd first script byte: the Bull TBC80 driver on
// it): the file information of SELECT, reads in bytes or words with TLV
// counts, the PIN commands, writes and the RSA answers.
void CryptoflexFamily(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    if (!frames.Next(&script, &scriptLength) || scriptLength == 0)
        return;
    AnswerReader reader(frames.Rest(), frames.Left());
    std::unique_ptr<CCardCryptoflex> card(script[0] & 1 ? new CCardBull(&reader)
                                                        : new CCardCryptoflex(&reader));
    static const uint8_t kRoot[] = {0x3F, 0x00, 0x50, 0x15};
    card->SetRootPath(kRoot, (script[0] & 2) ? sizeof kRoot : 0);
    PinRecord pin;
    pin.pinType = (script[0] & 4) ? CARD_PIN_USER2 : CARD_PIN_USER1;
    pin.reference = 1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    for (size_t i = 1; i < scriptLength && i < 24; ++i)
    {
        const uint8_t op = script[i];
        CardPath path = ScriptPath(kPaths, op);
        switch (op & 0x07)
        {
        case 0:
            SelectWith(*card, &path, op);
            break;
        case 1:
            ReadWith(*card, &path, op, 4);
            break;
        case 2:
        case 3:
        {
            uint8_t out[300];
            const uint64_t room = (op & 0x80) ? sizeof out : 128;
            CardSpan output{room, out};
            const Bytes input((op & 0x40) ? 256 : 128, 0x5A);
            const CardSpan in{input.size(), const_cast<uint8_t*>(input.data())};
            const CK_RV rv = (op & 0x07) == 2 ? card->Sign(CKM_RSA_X_509, &path, &pin, &in, &output)
                                              : card->Decrypt(CKM_RSA_X_509, 0, &path, &pin, &in, &output);
            if (rv == CKR_OK)
                FUZZ_CHECK(output.length <= room);
            break;
        }
        case 4:
            card->VerifyPin(&pin);
            break;
        case 5:
            card->ChangePin(&pin, &pin);
            break;
        default:
        {
            const uint8_t content[300] = {};
            const CardSpan span{(op & 0x80) ? sizeof content : 20, const_cast<uint8_t*>(content)};
            path.reference = (op >> 5) & 3;
            card->WriteFile(&path, &span, nullptr);
            break;
        }
        }
    }
}

// The Taglio driver: every script byte an operation (low three bits) and a
// name (high nibble): the FCP walk of SELECT, reads of compressed names
// inflated within the room, properties and public keys, raw RSA with its
// GET RESPONSE continuations.
void Taglio(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    if (!frames.Next(&script, &scriptLength) || scriptLength == 0)
        return;
    AnswerReader reader(frames.Rest(), frames.Left());
    CCardTaglio card(&reader, script, scriptLength);
    card.readChunk = (script[0] & 1) ? 255 : 16;
    card.writeChunk = (script[0] & 2) ? 255 : 100;
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    static const char* const kNames[] = {"cardcf",      "mscp\\cmapfile", "mscp\\kxc01",
                                         "mscp\\uvn00", "mscp\\",         "cardid"};
    for (size_t i = 1; i < scriptLength && i < 24; ++i)
    {
        const uint8_t op = script[i];
        const char* name = kNames[(op >> 4) % (sizeof kNames / sizeof kNames[0])];
        CardPath path;
        path.SetPath(reinterpret_cast<const uint8_t*>(name), std::strlen(name));
        uint8_t out[600];
        const uint64_t room = (op & 0x80) ? sizeof out : 64;
        switch (op & 0x07)
        {
        case 0:
            card.SelectFile(&path, nullptr, nullptr);
            FUZZ_CHECK(card.fileSize <= 0xFFFF);
            break;
        case 1:
        {
            CardSpan output{room, out};
            PinRecord none;
            if (card.ReadFile(&path, &output, &none, 0) == CKR_OK)
                FUZZ_CHECK(output.length <= room);
            break;
        }
        case 2:
        {
            auto key = std::make_unique<CardKeyRecord>();
            CardPath keyPath;
            CCardTaglio::MakeKeyPath(op & 0x0F, (op & 0x40) ? 2 : 1, &keyPath);
            if (card.ReadPublicKey(&keyPath, key.get()) == CKR_OK)
                FUZZ_CHECK(key->modulusLength <= sizeof key->modulus &&
                           key->publicExponentLength <= sizeof key->publicExponent);
            break;
        }
        case 3:
        {
            uint64_t length = room;
            if (card.GetCardProperty((op >> 4) & 1, 0, out, &length) == CKR_OK)
                FUZZ_CHECK(length <= room);
            break;
        }
        case 4:
        {
            const Bytes input((op & 0x40) ? 256 : 51, 0x5A);
            uint8_t signature[256];
            uint64_t length = input.size();
            if (card.ComputeRsa(1, 2, input.data(), input.size(), signature, &length) == CKR_OK)
                FUZZ_CHECK(length <= input.size());
            break;
        }
        case 5:
            card.VerifyPin(&pin);
            break;
        default:
        {
            const uint8_t content[300] = {0x30};
            const CardSpan span{(op & 0x80) ? sizeof content : 6, const_cast<uint8_t*>(content)};
            card.WriteFile(&path, &span, nullptr);
            break;
        }
        }
    }
}

// The eGate driver: each script byte's low three bits the operation, its
// high nibble the path (key paths end in the private key file 0012).
void Egate(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    if (!frames.Next(&script, &scriptLength) || scriptLength == 0)
        return;
    AnswerReader reader(frames.Rest(), frames.Left());
    CCardEgate card(&reader);
    static const uint8_t kRoot[] = {0x3F, 0x00, 0x50, 0x15};
    card.SetRootPath(kRoot, (script[0] & 1) ? sizeof kRoot : 0);
    static const Bytes kEgatePaths[] = {{0x3F, 0x00, 0x50, 0x15, 0x00, 0x12},
                                        {0x3F, 0x00, 0x50, 0x15},
                                        {0x50, 0x15, 0x00, 0x12},
                                        {0x3F, 0x00, 0x50, 0x15, 0x50, 0x31},
                                        {0x00, 0x12},
                                        {}};
    PinRecord pin;
    pin.pinType = (script[0] & 2) ? CARD_PIN_SO : CARD_PIN_USER1;
    pin.reference = 1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("12345678"), 8);
    static const CardAccessList kAccess{{CARD_ACCESS_ALWAYS, CARD_PIN_USER1, 0, CARD_ACCESS_ADMIN, 0}};
    for (size_t i = 1; i < scriptLength && i < 24; ++i)
    {
        const uint8_t op = script[i];
        CardPath path = ScriptPath(kEgatePaths, op);
        path.reference = (op >> 3) & 1;
        switch (op & 0x07)
        {
        case 0:
            SelectWith(card, &path, op);
            break;
        case 1:
            ReadWith(card, &path, op, 4);
            break;
        case 2:
        {
            uint8_t out[300];
            const uint64_t room = (op & 0x80) ? 256 : 128;
            CardSpan output{room, out};
            const Bytes input((op & 0x40) ? 256 : 128, 0x5A);
            const CardSpan in{input.size(), const_cast<uint8_t*>(input.data())};
            if (card.Decrypt(CKM_RSA_X_509, 0, &path, &pin, &in, &output) == CKR_OK)
                FUZZ_CHECK(output.length <= room);
            break;
        }
        case 3:
        {
            CardKeyRecord key;
            card.ReadPublicKey(&path, &key);
            FUZZ_CHECK(key.modulusLength <= sizeof key.modulus);
            FUZZ_CHECK(key.publicExponentLength <= 4);
            break;
        }
        case 4:
        {
            // An import (or a generation) of a 512-bit key of made-up parts.
            CardKeyRecord key;
            key.keySize = 512;
            key.generateOnCard = (op & 0x08) ? 1 : 0;
            for (uint8_t* part : {key.primeP, key.primeQ, key.exponentP, key.exponentQ, key.coefficient})
                std::memset(part, 0x33, 32);
            key.primePLength = key.primeQLength = key.exponentPLength = key.exponentQLength =
                key.coefficientLength = 32;
            std::memset(key.modulus, 0x77, 64);
            key.modulusLength = 64;
            path.size = 163;
            card.CreateKey(&key, &kAccess, &pin, &path);
            break;
        }
        case 5:
        {
            const uint8_t content[23] = {};
            const CardSpan span{(op & 0x80) ? sizeof content : 10, const_cast<uint8_t*>(content)};
            if (op & 0x40)
                card.CreateDF(0, nullptr, &kAccess, &pin, &path);
            else if (op & 0x08)
                card.CreateSecurityFile(0, &span, &kAccess, &pin, &path, nullptr);
            else
                card.CreateEF(0, &span, &kAccess, &pin, &path);
            break;
        }
        case 6:
            if (op & 0x80)
                card.DeleteAllFiles(&pin);
            else
                card.DeleteFile(&path, &pin);
            FUZZ_CHECK(!card.deletingAll);
            break;
        default:
            card.VerifyPin(&pin);
            break;
        }
    }
}

// The ActivIdentity driver: the script frame's first byte splits the rest
// into a tag and a value buffer for the object store; every further frame
// is an answer.  The operations follow from the script's bytes.
void ActivId(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    if (!frames.Next(&script, &scriptLength) || scriptLength < 2)
        return;
    AnswerReader reader(frames.Rest(), frames.Left());
    CCardActivId card(&reader, nullptr, 0);
    // The store over copies of exactly their size, so that a read past
    // either shows.
    const size_t split = std::min<size_t>(script[1], scriptLength - 2);
    Bytes tags(script + 2, script + 2 + split);
    Bytes values(script + 2 + split, script + scriptLength);
    tags.resize(std::max<size_t>(tags.size(), 2));
    values.resize(std::max<size_t>(values.size(), 2));
    {
        CardSpan t{tags.size(), tags.data()};
        CardSpan v{values.size(), values.data()};
        uint32_t id = 0;
        for (uint64_t n = 0; n < 8 && card.EnumObjects(n, &t, &id); ++n)
        {
            CardSpan found;
            if (card.FindObject(id, &t, &v, &found))
                FUZZ_CHECK(found.data >= values.data() &&
                           found.data + found.length <= values.data() + values.size());
            card.IsValueCompressed(&found);
        }
        card.CheckObjectId(id, &t);
        Bytes tagRoom = tags, valueRoom = values;
        tagRoom.resize(tags.size() + 16);
        valueRoom.resize(values.size() + 64);
        CardSpan tr{tags.size(), tagRoom.data()};
        CardSpan vr{values.size(), valueRoom.data()};
        card.RemoveObject(id, &tr, &vr);
        FUZZ_CHECK(tr.length >= 2 && tr.length <= tags.size() && vr.length >= 2 &&
                   vr.length <= values.size());
        const uint8_t value[] = {1, 2, 3};
        const CardSpan add{sizeof value, const_cast<uint8_t*>(value)};
        if (card.AppendObject(0x01000001, &add, &tr, tagRoom.size(), &vr, valueRoom.size()))
            FUZZ_CHECK(tr.length <= tagRoom.size() && vr.length <= valueRoom.size());
    }
    const Bytes container = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0x00};
    const Bytes pki = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x01, 0x00};
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    for (size_t i = 0; i < 8 && i < scriptLength; ++i)
    {
        const uint8_t op = script[i];
        uint8_t out[700];
        const uint64_t room = (op & 0x80) ? sizeof out : 40;
        CardSpan output{room, out};
        CardPath path;
        path.SetPath(((op >> 4) & 1) ? pki.data() : container.data(), 7);
        switch (op & 0x07)
        {
        case 0:
        {
            char text[24] = {};
            uint64_t length = (op & 0x40) ? 20 : 8;
            if (card.GetSerialNumber(text, &length) == CKR_OK)
                FUZZ_CHECK(length == 20);
            break;
        }
        case 1:
        {
            uint64_t tagSize = 0, valueSize = 0;
            card.GetGcSettings(container.data(), container.size(), &tagSize, &valueSize);
            break;
        }
        case 2:
        case 3:
            // Object id 0 (both buffers) or an object, inflated within the room.
            path.reference = (op & 0x07) == 2 ? 0 : 0x01000000u | op;
            if (card.ReadFile(&path, &output, &pin, 0) == CKR_OK)
                FUZZ_CHECK(output.length <= room);
            break;
        case 4:
        {
            const uint8_t content[] = {0x30, 0x03, 0x02, 0x01, 0x00};
            const CardSpan span{sizeof content, const_cast<uint8_t*>(content)};
            path.reference = (op & 0x40) ? 0 : 0x01000002u;
            card.WriteFile(&path, &span, &pin);
            break;
        }
        case 5:
        {
            const Bytes input((op & 0x40) ? 256 : 128, 0x11);
            const CardSpan in{input.size(), const_cast<uint8_t*>(input.data())};
            if (card.Decrypt(CKM_RSA_X_509, 0, &path, &pin, &in, &output) == CKR_OK)
                FUZZ_CHECK(output.length <= room);
            break;
        }
        case 6:
        {
            PinRecord so;
            so.pinType = CARD_PIN_SO;
            const Bytes key(16, 0x42);
            so.SetValue(key.data(), key.size());
            card.VerifyPin(&so);
            break;
        }
        default:
        {
            uint8_t buffer[300];
            CardSpan span{(op & 0x40) ? sizeof buffer : 2, buffer};
            if (card.ReadBuffer(1 + (op >> 7), &span) == CKR_OK)
                FUZZ_CHECK(span.length <= ((op & 0x40) ? sizeof buffer : 2));
            break;
        }
        }
    }
}

uint64_t FixedClock()
{
    return g_now;
}

// The .NET card service: the first script byte gives the card version (7
// and above force the garbage collector) and the room of the decoders;
// every further byte a method (low five bits) and a room (high bits).
void DotNet(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    if (!frames.Next(&script, &scriptLength) || scriptLength == 0)
        return;
    {
        const uint8_t* bytes = nullptr;
        uint64_t taken = 0;
        uint32_t count = 0;
        const uint64_t capacity = script[0];
        if (CardDotNetTakeByteArray(script, scriptLength, capacity, &bytes, &taken, &count))
            FUZZ_CHECK(taken <= capacity && bytes >= script && bytes + taken <= script + scriptLength);
        uint16_t id = 0;
        const bool atLeast = (script[0] & 1) != 0;
        for (const uint32_t ns : {DOTNET_NAMESPACE_SYSTEM, DOTNET_NAMESPACE_SYSTEM_IO})
            if (CardDotNetIsException(script, scriptLength, ns, atLeast, &id))
            {
                const char* name = nullptr;
                const CK_RV rv = CardDotNetExceptionResult(id, &name);
                FUZZ_CHECK(rv == CKR_DEVICE_ERROR || rv == CKR_PIN_INCORRECT || rv == CKR_DEVICE_MEMORY);
            }
        // The script as a container value: every key read lies within it.
        DotNetContainer container;
        const int entries = CardDotNetParseContainer(script, scriptLength, &container);
        FUZZ_CHECK(entries >= 0 && static_cast<size_t>(entries) * 23 <= scriptLength);
        for (const DotNetContainerKey& key : container.keys)
            FUZZ_CHECK(key.modulusBits <= 8 * sizeof key.modulus && key.exponentLength <= 4);
    }
    AnswerReader reader(frames.Rest(), frames.Left());
    CCardDotNet card(&reader, nullptr, 0);
    card.versionMajor = static_cast<uint8_t>(script[0] >> 4);
    // A buffer of exactly the room, so that a write past it shows.
    const auto room = [](uint8_t op) { return static_cast<uint64_t>(op >> 5) * 37; };
    const uint8_t pin[] = {'1', '2', '3', '4'};
    const uint8_t access[3] = {0x06, 0x06, 0x04};
    for (size_t i = 1; i < scriptLength && i < 24; ++i)
    {
        const uint8_t op = script[i];
        const uint64_t capacity = room(op);
        std::vector<uint8_t> out(capacity);
        uint64_t length = capacity;
        const auto fits = [&] { FUZZ_CHECK(length <= capacity); };
        switch (op & 0x1F)
        {
        case 0:
        {
            char text[16];
            if (card.GetServiceVersion(text, sizeof text) == CKR_OK)
                FUZZ_CHECK(std::memchr(text, 0, sizeof text) != nullptr);
            break;
        }
        case 1:
            card.ReadCardFile("mscp\\cmapfile", out.data(), &length);
            fits();
            break;
        case 2:
            card.WriteCardFile("mscp\\kxc00", out.data(), out.size());
            break;
        case 3:
        {
            std::vector<char> names(capacity + 1);
            if (card.GetFiles((op & 0x20) ? nullptr : "mscp", names.data(), names.size()) == CKR_OK)
                FUZZ_CHECK(names.back() == 0);
            break;
        }
        case 4:
            card.GetContainer(op >> 5, out.data(), &length);
            fits();
            break;
        case 5:
            card.PrivateKeyDecrypt(op >> 5, 1, pin, sizeof pin, out.data(), &length);
            fits();
            break;
        case 6:
        {
            uint64_t values[5];
            card.QueryFreeSpace(values, 1 + (op >> 6));
            break;
        }
        case 7:
        {
            uint64_t sizes[4];
            card.QueryKeySizes(sizes);
            break;
        }
        case 8:
        {
            uint64_t tries = 0;
            card.GetTriesRemaining(1, &tries);
            break;
        }
        case 9:
            card.RemoteVerifyPin(1, pin, sizeof pin);
            break;
        case 10:
            card.ChangeReferenceData(0, 1, pin, sizeof pin, pin, sizeof pin);
            break;
        case 11:
            card.ChangeAuthenticator(1, 2, pin, sizeof pin, 1, pin, sizeof pin);
            break;
        case 12:
        {
            std::vector<uint8_t> challenge(1 + (op >> 5));
            card.GetChallenge(challenge.data(), challenge.size());
            break;
        }
        case 13:
        {
            uint8_t challenge[8];
            card.GetRoleChallenge(challenge);
            break;
        }
        case 14:
            card.Authenticate(op >> 7, 1, pin, sizeof pin, (op & 0x20) ? out.data() : nullptr,
                              (op & 0x20) ? &length : nullptr);
            fits();
            break;
        case 15:
            card.Deauthenticate(1);
            break;
        case 16:
            card.ExternalAuthenticate(pin, sizeof pin);
            break;
        case 17:
            card.CreateContainer(op >> 5, 1, 1024, (op & 0x20) ? pin : nullptr, sizeof pin);
            break;
        case 18:
            card.DeleteContainer(op >> 5);
            break;
        case 19:
            card.GetContainerProperty(op >> 5, 1, out.data(), &length);
            fits();
            break;
        case 20:
        {
            uint8_t value[1] = {1};
            uint64_t valueLength = sizeof value;
            card.SetContainerProperty(op >> 5, 1, value, &valueLength);
            FUZZ_CHECK(valueLength <= sizeof value);
            break;
        }
        case 21:
            card.GetCardProperty(6, out.data(), &length);
            fits();
            break;
        case 22:
            card.SetCardProperty(6, (op & 0x20) ? out.data() : nullptr, out.size(), 0, &length);
            fits();
            break;
        case 23:
            card.CreateCardFile("mscp\\f", access, capacity);
            break;
        case 24:
            card.CreateCardDirectory("d", access);
            break;
        case 25:
            card.DeleteCardFile("mscp\\f");
            break;
        case 26:
            card.DeleteCardDirectory("d");
            break;
        case 27:
            card.ForceGarbageCollector();
            break;
        case 28:
        {
            // A key of a container read from the card's answers.
            CardPath keyPath;
            keyPath.reference = static_cast<uint64_t>(op >> 6) << 8 | (1 + (op >> 5 & 1));
            CardKeyRecord key;
            if (card.ReadPublicKey(&keyPath, &key) == CKR_OK)
                FUZZ_CHECK(key.modulusLength <= 512 && key.modulusLength * 8 == key.keySize &&
                           key.publicExponentLength <= 4);
            break;
        }
        case 29:
        {
            CardPath keyPath;
            keyPath.reference = 1;
            PinRecord user;
            user.pinType = CARD_PIN_USER1;
            user.reference = 1;
            user.SetValue(pin, sizeof pin);
            CardSpan input{std::min<uint64_t>(capacity, sizeof pin), const_cast<uint8_t*>(pin)};
            CardSpan output{capacity, out.data()};
            card.Sign(CKM_RSA_X_509, &keyPath, &user, &input, &output);
            FUZZ_CHECK(output.length <= capacity);
            break;
        }
        case 30:
        {
            if ((op & 0x20) != 0)
            {
                std::vector<char> serial(capacity + 1);
                uint64_t serialLength = capacity;
                if (card.GetSerialNumber(serial.data(), &serialLength) == CKR_OK)
                    FUZZ_CHECK(serialLength <= capacity);
                break;
            }
            // A certificate file, inflated when the card stored it
            // compressed.
            static const char kCertificate[] = "mscp\\kxc00";
            CardPath file;
            file.path = reinterpret_cast<uint8_t*>(const_cast<char*>(kCertificate));
            file.length = sizeof kCertificate - 1;
            CardSpan output{capacity, out.data()};
            PinRecord noPin;
            card.ReadFile(&file, &output, &noPin, 0);
            FUZZ_CHECK(output.length <= capacity);
            break;
        }
        default:
        {
            const char* name = nullptr;
            card.MapException(static_cast<uint16_t>(op << 8 | i), &name);
            break;
        }
        }
    }
}

void CacheFile(const uint8_t* data, size_t size)
{
    static const char kCard[] = "FUZZ01";
    CCache cache;
    cache.SetClock(&FixedClock);
    char path[512];
    if (!cache.GetCacheFileName(kCard, sizeof kCard - 1, path, sizeof path))
        return;
    {
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return;
        const ssize_t written = write(fd, data, size);
        close(fd);
        if (written != static_cast<ssize_t>(size))
            return;
    }
    cache.HasCard(kCard, sizeof kCard - 1);
    cache.CheckUpdateCounter(kCard, sizeof kCard - 1, 7);
    // Named items (keys 0102 and 5015) in ranges, and a numbered one.
    static const uint8_t kName1[] = {0x01, 0x02};
    static const uint8_t kName2[] = {0x50, 0x15};
    const CacheKeyDescriptor keys[] = {{sizeof kName1, kName1, 0, 0},
                                       {sizeof kName1, kName1, 2, 3},
                                       {sizeof kName2, kName2, 0, 0},
                                       {sizeof kName2, kName2, 0x100, 0},
                                       {0, nullptr, 0x1001, 0}};
    for (const CacheKeyDescriptor& key : keys)
        for (bool der : {false, true})
        {
            uint8_t out[300];
            uint64_t length = sizeof out;
            if (cache.ReadData(kCard, sizeof kCard - 1, key, out, &length, der) == CKR_OK)
                FUZZ_CHECK(length <= sizeof out);
        }
    CConfig config;
    if (cache.LoadCardFile(kCard, sizeof kCard - 1, config))
        cache.AcceptUnknownStatus(config);
    const uint8_t value[] = {0xAA, 0xBB, 0xCC};
    cache.WriteData(kCard, sizeof kCard - 1, keys[1], value, sizeof value, false);
    cache.RemoveData(kCard, sizeof kCard - 1, keys[2]);
    cache.IsResetToday(kCard, sizeof kCard - 1);
    cache.RemoveCard(kCard, sizeof kCard - 1, true);
    unlink(path);
}

Frames* g_terminalAnswers = nullptr;

int8_t FakeCtInit(uint16_t, uint16_t)
{
    return 0;
}

int8_t FakeCtClose(uint16_t)
{
    return 0;
}

int8_t FakeCtData(uint16_t, uint8_t*, uint8_t*, uint16_t, uint8_t*, uint16_t* responseLength,
                  uint8_t* response)
{
    const uint8_t* frame = nullptr;
    size_t length = 0;
    if (!g_terminalAnswers->Next(&frame, &length))
        return -10;
    if (length > *responseLength)
        return -11;
    std::memcpy(response, frame, length);
    *responseLength = static_cast<uint16_t>(length);
    return 0;
}

void CtapiTerminal(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    ReaderGlobalSettings().checkPinPad = (data[0] & 1) != 0;
    const uint64_t atrRoom = data[1];
    Frames answers(data + 2, size - 2);
    g_terminalAnswers = &answers;
    CReaderCTAPI reader("1,2,fake");
    if (reader.InitializeWithDriverForTests(&FakeCtInit, &FakeCtClose, &FakeCtData))
    {
        reader.IsCardPresent();
        auto atr = std::make_unique<uint8_t[]>(atrRoom + 1);
        uint64_t atrLength = atrRoom;
        if (reader.Open(atr.get(), &atrLength, nullptr, 0) == CKR_OK && atrLength > atrRoom)
            __builtin_trap();
        static const uint8_t kSelect[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
        static const uint8_t kVerify[] = {0x00, 0x20, 0x00, 0x81, 0x08, 0x24, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        for (uint8_t flags : {0u, READER_PINPAD_VERIFY, READER_PINPAD_CHANGE})
        {
            uint8_t response[4];
            uint64_t length = (data[0] >> 1) % (sizeof response + 1);
            reader.pinPadFlags = flags;
            const uint8_t* command = flags ? kVerify : kSelect;
            const uint64_t commandLength = flags ? sizeof kVerify : sizeof kSelect;
            const uint64_t room = length;
            if (reader.Transmit(command, commandLength, response, &length, 0) == CKR_OK && length > room)
                __builtin_trap();
        }
    }
    g_terminalAnswers = nullptr;
    ReaderResetSettings();
}

} // namespace

// The passport driver whose chip answers are the input's frames, wrapped
// under the fixed session as a chip would (see choice 16 above).
class FuzzPassport : public CCardPassport
{
public:
    FuzzPassport(Frames* input) : CCardPassport(nullptr), m_input(input)
    {
        for (unsigned i = 0; i < PASSPORT_KEY_LENGTH; ++i)
        {
            ksEnc[i] = static_cast<uint8_t>(0x11 * i + 1);
            ksMac[i] = static_cast<uint8_t>(0x2B * i + 3);
        }
        ssc[7] = 1;
    }
    CK_RV SendCommand(uint8_t, uint8_t, uint8_t, uint8_t, const uint8_t*, uint64_t, uint8_t* output,
                      uint64_t* outputLength, uint16_t* statusWord, uint32_t) override
    {
        const uint8_t* frame = nullptr;
        size_t length = 0;
        if (!m_input->Next(&frame, &length) || length == 0)
            return CKR_DEVICE_REMOVED;
        const uint8_t mode = frame[0];
        Bytes data(frame + 1, frame + length);
        Bytes answer;
        if ((mode & 0x01) != 0)
        {
            Bytes plain = data;
            if ((mode & 0x02) == 0)
            {
                plain.push_back(0x80);
            }
            while (plain.size() % PASSPORT_BLOCK != 0 || plain.empty())
                plain.push_back(0x00);
            PassportCrypt(ksEnc, plain.data(), plain.size(), true);
            answer.push_back(0x87);
            const size_t value = plain.size() + 1;
            if (value >= 0x80)
                answer.push_back(0x81);
            answer.push_back(static_cast<uint8_t>(value));
            answer.push_back(0x01);
            answer.insert(answer.end(), plain.begin(), plain.end());
        }
        else
            answer = data;
        if ((mode & 0x04) != 0)
            answer.insert(answer.end(), {0x99, 0x02, 0x90, 0x00});
        if ((mode & 0x08) == 0)
        {
            uint8_t counter[PASSPORT_BLOCK];
            std::memcpy(counter, ssc, sizeof counter);
            uint8_t mac[PASSPORT_BLOCK];
            ComputeMac(counter, ksMac, answer.data(), answer.size(), mac);
            answer.insert(answer.end(), {0x8E, 0x08});
            answer.insert(answer.end(), mac, mac + PASSPORT_BLOCK);
        }
        if (output == nullptr || outputLength == nullptr || answer.size() > *outputLength)
            return CKR_DEVICE_ERROR;
        if (!answer.empty())
            std::memcpy(output, answer.data(), answer.size());
        *outputLength = answer.size();
        *statusWord = (mode & 0x10) != 0 ? static_cast<uint16_t>(0x6300 | mode) : 0x9000;
        return CKR_OK;
    }

private:
    Frames* m_input;
};

void Passport(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    if (!frames.Next(&script, &scriptLength) || scriptLength == 0)
        return;
    FuzzPassport card(&frames);
    static const uint8_t kIds[][2] = {{0x01, 0x1E}, {0x01, 0x01}, {0x01, 0x02}};
    PinRecord pin;
    pin.pinType = CARD_PIN_SO;
    for (size_t i = 0; i < scriptLength && i < 16; ++i)
    {
        const uint8_t op = script[i];
        CardPath path;
        path.SetPath(kIds[op % 3], 2);
        const uint64_t room = 16u << ((op >> 2) & 7);
        std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
        CardSpan span{room, out.get()};
        if ((op & 0x80) != 0)
        {
            uint8_t body[] = {0x97, 0x01, 0x00};
            uint64_t length = room;
            uint16_t sw = 0;
            if (card.SendSecure(0x00, 0xB0, 0, 0, body, sizeof body, out.get(), &length, &sw) == CKR_OK)
                FUZZ_CHECK(length <= room);
        }
        else if (card.ReadFile(&path, &span, &pin, 0) == CKR_OK)
            FUZZ_CHECK(span.length <= room);
        else
            FUZZ_CHECK(span.length == 0);
    }
}

// The SetCOS drivers: the script frame's first byte chooses the version
// (0 4.4, 1 4.3, 2 3.4), every further frame is an answer.  Each further
// script byte is an operation (low three bits) on a path (high nibble).
void Setcos(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    if (!frames.Next(&script, &scriptLength) || scriptLength == 0)
        return;
    AnswerReader reader(frames.Rest(), frames.Left());
    static const uint8_t kAtrs[3][21] = {{0x3B, 0x9F, 0x94, 0x80, 0x1F, 0xC3, 0x00, 0x68, 0x10, 0x44, 0x05,
                                          0x01, 0x46, 0x49, 0x53, 0x45, 0x31, 0xC8, 0x07, 0x90, 0x00},
                                         {0x3B, 0x9F, 0x94, 0x80, 0x1F, 0xC3, 0x00, 0x68, 0x10, 0x43, 0x05,
                                          0x01, 0x46, 0x49, 0x53, 0x45, 0x31, 0xC8, 0x07, 0x90, 0x00},
                                         {0x3B, 0x9F, 0x94, 0x80, 0x1F, 0xC3, 0x00, 0x68, 0x10, 0x34, 0x05,
                                          0x01, 0x46, 0x49, 0x53, 0x45, 0x31, 0xC8, 0x07, 0x90, 0x00}};
    const uint8_t* atr = kAtrs[script[0] % 3];
    std::unique_ptr<CCard> made = CreateCardSetec(&reader, atr, sizeof kAtrs[0]);
    CCard& card = *made;
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = 1;
    pin.local = 1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    static const Bytes kSetcosPaths[] = {
        {0x3F, 0x00, 0x50, 0x15, 0x4B, 0x01}, {0x4B, 0x01}, {0x50, 0x15, 0x44, 0x02}, {0x3F, 0x00}, {}};
    for (size_t i = 1; i < scriptLength && i < 24; ++i)
    {
        const uint8_t op = script[i];
        CardPath path = ScriptPath(kSetcosPaths, op);
        uint8_t out[600];
        const uint64_t room = (op & 0x80) ? sizeof out : 128;
        CardSpan output{room, out};
        switch (op & 0x07)
        {
        case 0:
            SelectWith(card, &path, op);
            break;
        case 1:
            ReadWith(card, &path, op, 1);
            break;
        case 2:
        {
            auto key = std::make_unique<CardKeyRecord>();
            if (card.ReadPublicKey(&path, key.get()) == CKR_OK)
                FUZZ_CHECK(key->modulusLength <= sizeof key->modulus &&
                           key->publicExponentLength <= sizeof key->publicExponent);
            break;
        }
        case 3:
        case 4:
        {
            const Bytes input((op & 0x40) ? 256 : (op & 0x20) ? 51 : 35, 0x5A);
            const CardSpan in{input.size(), const_cast<uint8_t*>(input.data())};
            const CK_MECHANISM_TYPE mechanism = (op & 0x08) ? CKM_RSA_X_509 : CKM_RSA_PKCS;
            const CK_RV rv = (op & 0x07) == 3 ? card.Sign(mechanism, &path, &pin, &in, &output)
                                              : card.Decrypt(mechanism, 0, &path, &pin, &in, &output);
            if (rv == CKR_OK)
                FUZZ_CHECK(output.length <= room);
            break;
        }
        case 5:
            if (op & 0x80)
                card.UnlockPin(&pin, &pin);
            else
                card.GetPinStatus(&pin, true);
            break;
        case 6:
        {
            CardSpan text{sizeof out, out};
            if (card.ListFiles(&text) == CKR_OK)
                FUZZ_CHECK(text.length <= sizeof out);
            break;
        }
        default:
        {
            const uint8_t content[] = {0x30, 0x03, 0x02, 0x01, 0x00};
            const CardSpan span{sizeof content, const_cast<uint8_t*>(content)};
            path.reference = (op >> 5) & 3;
            card.WriteFile(&path, &span, nullptr);
            break;
        }
        }
    }
}

// The FINEID v2, v3 or MyEID driver (first script byte mod 3; MyEID reads
// its card information from the first answer): every further frame is an
// answer.  Each further script byte is an operation (low three bits) on a
// path (high nibble): selection with its FCP, reading, signatures and
// decryption of both generations, PIN objects, the serial number, key
// generation.
void Fineid(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    if (!frames.Next(&script, &scriptLength) || scriptLength == 0)
        return;
    AnswerReader reader(frames.Rest(), frames.Left());
    static const uint8_t kAtrs[3][20] = {
        {0x3B, 0x7B, 0x18, 0x00, 0x00, 0x80, 0x62, 0x01, 0x54, 0x56, 0x46, 0x69, 0x6E, 0x45, 0x49, 0x44},
        {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0xB8, 0x65, 0xB0,
         0x85, 0x03, 0x00, 0xEF, 0x12, 0x00, 0xF6, 0x82, 0x90, 0x00},
        {0x3B, 0xF5, 0x18, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 0x4D, 0x79, 0x45, 0x49, 0x44, 0x9A}};
    static const uint64_t kAtrLengths[3] = {16, 20, 15};
    const unsigned which = script[0] % 3;
    std::unique_ptr<CCard> made = CreateCardFineid(&reader, kAtrs[which], kAtrLengths[which]);
    CCard& card = *made;
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = 1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    static const Bytes kPaths[] = {
        {0x3F, 0x00, 0x50, 0x15, 0x4B, 0x01}, {0x4B, 0x01}, {0x3F, 0x00, 0x50, 0x15}, {0x3F, 0x00}, {}};
    for (size_t i = 1; i < scriptLength && i < 24; ++i)
    {
        const uint8_t op = script[i];
        CardPath path = ScriptPath(kPaths, op);
        path.reference = 1;
        uint8_t out[600];
        const uint64_t room = (op & 0x80) ? sizeof out : 64;
        CardSpan output{room, out};
        switch (op & 0x07)
        {
        case 0:
            SelectWith(card, &path, op);
            break;
        case 1:
            ReadWith(card, &path, op, 1);
            break;
        case 2:
        case 3:
        {
            const Bytes input((op & 0x40) ? 256 : (op & 0x20) ? 32 : 35, 0x5A);
            const CardSpan in{input.size(), const_cast<uint8_t*>(input.data())};
            const CK_MECHANISM_TYPE mechanism = (op & 0x08)   ? CKM_ECDSA
                                                : (op & 0x10) ? CKM_RSA_PKCS_PSS
                                                              : CKM_RSA_PKCS;
            const CK_RV rv = (op & 0x07) == 2 ? card.Sign(mechanism, &path, &pin, &in, &output)
                                              : card.Decrypt(CKM_RSA_PKCS, 0, &path, &pin, &in, &output);
            if (rv == CKR_OK)
                FUZZ_CHECK(output.length <= room);
            break;
        }
        case 4:
        {
            uint8_t object[19] = {'1', '2', '3', '4'};
            const CardSpan content{(op & 0x10) ? 16u : 19u, object};
            CardAccessList access;
            access.access[1] = (op & 0x20) ? CARD_ACCESS_ADMIN : CARD_PIN_USER1;
            card.CreateSecurityFile(0, &content, &access, &pin, &path, "12345678");
            break;
        }
        case 5:
        {
            char text[32];
            uint64_t length = (op >> 4) & 0x0F;
            if (card.GetSerialNumber(text, &length) == CKR_OK)
                FUZZ_CHECK(length <= ((op >> 4) & 0x0Fu));
            break;
        }
        case 6:
        {
            auto key = std::make_unique<CardKeyRecord>();
            key->generateOnCard = 1;
            key->keySize = (op & 0x10) ? 2048 : 1024;
            CardAccessList access;
            if (card.CreateKey(key.get(), &access, &pin, &path) == CKR_OK)
                FUZZ_CHECK(key->modulusLength <= sizeof key->modulus);
            break;
        }
        default:
            card.DeleteFile(&path, &pin);
            break;
        }
    }
}

// The Proton driver (even first script byte) or the SND driver (odd):
// every further frame is an answer.  Each further script byte is an
// operation (low three bits) on a path (high nibble).
void ProtonSnd(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    if (!frames.Next(&script, &scriptLength) || scriptLength == 0)
        return;
    AnswerReader reader(frames.Rest(), frames.Left());
    const bool snd = (script[0] & 1) != 0;
    std::unique_ptr<CCard> made =
        snd ? CreateCardSND(&reader, nullptr, 0) : CreateCardProton(&reader, nullptr, 0);
    CCard& card = *made;
    static const uint8_t kAid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
    if (script[0] & 2)
        card.currentAid.Assign(kAid, sizeof kAid);
    PinRecord first;
    first.pinType = CARD_PIN_USER1;
    first.reference = 1;
    first.SetValue(reinterpret_cast<const uint8_t*>("\x12\x34\xFF\xFF"), 4);
    PinRecord second = first;
    second.pinType = CARD_PIN_USER2;
    second.reference = 2;
    static const Bytes kPaths[] = {
        {0x44, 0x01}, {0x4B, 0x01}, {0x3F, 0x00, 0x50, 0x15, 0x44, 0x01}, {0x3F, 0x00}, {}};
    for (size_t i = 1; i < scriptLength && i < 24; ++i)
    {
        const uint8_t op = script[i];
        CardPath path = ScriptPath(kPaths, op);
        uint8_t out[600];
        const uint64_t room = (op & 0x80) ? sizeof out : 100;
        CardSpan output{room, out};
        switch (op & 0x07)
        {
        case 0:
            SelectWith(card, &path, op);
            break;
        case 1:
            ReadWith(card, &path, op, 1);
            break;
        case 2:
        case 3:
        {
            const Bytes input((op & 0x40) ? 256 : (op & 0x20) ? 128 : 35, 0x5A);
            const CardSpan in{input.size(), const_cast<uint8_t*>(input.data())};
            const CK_MECHANISM_TYPE mechanism = (op & 0x08) ? CKM_RSA_X_509 : CKM_RSA_PKCS;
            const CK_RV rv = (op & 0x07) == 2 ? card.Sign(mechanism, &path, &first, &in, &output)
                                              : card.Decrypt(mechanism, 0, &path, &second, &in, &output);
            if (rv == CKR_OK)
                FUZZ_CHECK(output.length <= room);
            break;
        }
        case 4:
            card.VerifyPin((op & 0x10) ? &second : &first);
            break;
        case 5:
            if (op & 0x80)
                card.UnlockPin(&first, &first);
            else
                card.GetPinStatus(&first, true);
            break;
        case 6:
            card.ChangePin(&first, &first);
            break;
        default:
        {
            const uint8_t content[] = {0x30, 0x03, 0x02, 0x01, 0x00};
            const CardSpan span{sizeof content, const_cast<uint8_t*>(content)};
            path.reference = (op >> 5) & 3;
            card.WriteFile(&path, &span, nullptr);
            break;
        }
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const bool ready = []
    {
        fuzz_cards::PrivateFolder();
        ProductIdentityInit();
        return true;
    }();
    (void)ready;
    switch (data[0] % 20)
    {
    case 0:
        Tlv(data + 1, size - 1);
        break;
    case 1:
        Inflate(data + 1, size - 1);
        break;
    case 2:
        CardOs(data + 1, size - 1);
        break;
    case 3:
        CacheFile(data + 1, size - 1);
        break;
    case 4:
        Gemplus(data + 1, size - 1);
        break;
    case 5:
        Acs(data + 1, size - 1);
        break;
    case 6:
        DotNet(data + 1, size - 1);
        break;
    case 7:
        IasEcc(data + 1, size - 1);
        break;
    case 8:
        EstEid(data + 1, size - 1);
        break;
    case 9:
        Jcop(data + 1, size - 1);
        break;
    case 10:
        ActivId(data + 1, size - 1);
        break;
    case 11:
        Buypass(data + 1, size - 1);
        break;
    case 12:
        CtapiTerminal(data + 1, size - 1);
        break;
    case 13:
        Passport(data + 1, size - 1);
        break;
    case 14:
        CryptoflexFamily(data + 1, size - 1);
        break;
    case 15:
        Setcos(data + 1, size - 1);
        break;
    case 16:
        Egate(data + 1, size - 1);
        break;
    case 18:
        Fineid(data + 1, size - 1);
        break;
    case 19:
        Taglio(data + 1, size - 1);
        break;
    default:
        ProtonSnd(data + 1, size - 1);
        break;
    }
    return 0;
}
