// The base of every card driver: one object speaks one card's command set
// through one reader.  Every command a driver sends goes down one path:
// SendCommand (splits long data into chained commands; drivers with secure
// messaging override it to wrap the command), BuildAndTransmit (encodes one
// ISO 7816-4 command APDU and splits off the status word), Transmit (reader
// session, APDU trace, timing) and then CReader::Transmit.  The card also
// compresses and inflates the card objects that drivers store compressed.
//
// The base maps no status word on this path: it returns it; transport and
// encoding errors are the only results other than 0.
//
// Trace lines begin "Card - ".
#pragma once

#include "foundation/util/CBuffer.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/readers/CReader.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

class CConfig;
struct CardAtrEntry;

// Compression modes of CompressData.
#define CARD_COMPRESS_ZLIB 0
#define CARD_COMPRESS_GZIP 1

struct CardPinStatusEntry
{
    uint8_t pinType;
    uint8_t pinReference;
    uint64_t triesLeft;
};

class CCard : public CReaderCard
{
public:
    // The reader is not owned; it must outlive the card.
    explicit CCard(CReader* reader);
    // Closes the card through the reader within a reader session.
    virtual ~CCard();

    CCard(const CCard&) = delete;
    CCard& operator=(const CCard&) = delete;

    // Stores the ATR; 0.  Drivers select their application here.
    virtual CK_RV Initialize(const uint8_t* atr, uint64_t atrLength);

    // ---- Command path -------------------------------------------------------

    // A command given as hex text: CLA, INS, P1, P2 and the command data,
    // without Lc and Le; blanks are removed first.  CKR_FUNCTION_FAILED for
    // fewer than 4 bytes, text that is not hex or no memory; otherwise the
    // command's transport error or its status word mapped by
    // CheckStatusWord.
    virtual CK_RV SendHexCommand(const char* text);
    // Sends a command, as chained pieces of [SmartCard] CommandChaining
    // bytes when the data is longer (unless noChaining is set).  The status
    // word is that of the last piece.  With an output buffer, *outputLength
    // is its capacity and the expected length Le on entry, the bytes
    // received on return.
    virtual CK_RV SendCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                              uint64_t dataLength, uint8_t* output, uint64_t* outputLength,
                              uint16_t* statusWord, uint32_t timeout);
    // One exchange through the reader session with its trace lines and
    // timing; the reader's result.  *responseLength is the capacity on entry
    // and the bytes received on return.  Clears challengeValid.
    virtual CK_RV Transmit(const uint8_t* command, uint64_t commandLength, uint8_t* response,
                           uint64_t* responseLength, uint32_t timeout);
    // Encodes and sends exactly one APDU (arguments as SendCommand).
    virtual CK_RV BuildAndTransmit(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                                   uint64_t dataLength, uint8_t* output, uint64_t* outputLength,
                                   uint16_t* statusWord, uint32_t timeout);
    // True when command data may be traced in full ([SmartCard]
    // TraceApduData).
    virtual bool IsDetailedTrace();
    // True when the data of a command may be traced: SELECT; MANAGE
    // SECURITY ENVIRONMENT and PERFORM SECURITY OPERATION of an ISO class;
    // with detailed tracing every other command but those that carry PIN
    // or key material (VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER
    // and every command sent while sensitiveCommand is set).
    virtual bool IsTraceableCommand(uint8_t cla, uint8_t ins);
    // CReader::GetAttribute of the card's reader.
    virtual CK_RV GetReaderAttribute(uint32_t id, uint8_t* buffer, uint64_t* length);

    // Base: nothing (no secure messaging).
    void ClearSecureMessaging(bool flag) override;
    // Maps a status word to a CK_RV; the base answers CKR_FUNCTION_FAILED
    // for every word, drivers give their own tables.
    virtual CK_RV CheckStatusWord(uint16_t statusWord);

    bool IsChallengeValid() const { return challengeValid != 0; }
    void SetChallengeValid(bool valid) { challengeValid = valid ? 1 : 0; }

    // ---- Helpers of every driver -------------------------------------------

    void SetSerialNumber(const uint8_t* data, uint64_t length) { serialNumber.Assign(data, length); }
    void SetRootPath(const uint8_t* path, uint64_t length) { rootPath.Assign(path, length); }
    // The field blank-filled and the text copied, cut to the width; no
    // terminator.  0.
    CK_RV GetModelPadded(char* field, uint64_t width) const;
    CK_RV GetManufacturerPadded(char* field, uint64_t width) const;
    // The token label: manufacturer, one blank and model, blank-filled to
    // 32 characters without terminator; the model alone when it begins like
    // the manufacturer's name or when both do not fit.
    void GetLabelText(char field[32]) const;
    // Stores a new version and traces it.
    void SetVersion(uint8_t major, uint8_t minor);
    // The ATR as upper-case hex text, terminated; CKR_FUNCTION_FAILED
    // without an ATR, CKR_BUFFER_TOO_SMALL for an ATR of 32 bytes or more.
    CK_RV GetAtrHex(char buffer[64]) const;

    // ---- Per-card configuration, ATR tables, secure-messaging keys ------------

    // The value of section/key for this card from the global configuration
    // (LookupCardConfig); true when one was found.
    virtual bool GetCardConfigString(const char* section, const char* key, uint32_t variant, char* buffer,
                                     size_t size);
    // The same as a flag: "true", "yes" or "1" give true, "false", "no" or
    // "0" false; any other text (and "auto") counts as not found.
    virtual bool GetCardConfigBool(const char* section, const char* key, uint32_t variant, bool* flag);
    // The same as a decimal or "0x" hex number of at most 11 characters.
    virtual bool GetCardConfigNumber(const char* section, const char* key, uint32_t variant,
                                     uint32_t* number);
    // A value "value,masks;value,masks;..." chooses by this card's ATR: the
    // first item whose value is not empty and whose mask list is empty or
    // matches decides.  A value of blank-separated words holds variants:
    // variant 2 picks the second word, 4 the third, 8 the fourth, any other
    // the first (bit 0x40 ignored).  True when the result fits the buffer.
    virtual bool LookupCardConfig(CConfig* config, const char* section, const char* key, uint32_t variant,
                                  char* buffer, size_t size);
    // For the first row of the table that matches the ATR: manufacturer and
    // model where the row has them, the version unless the row's is 0.0,
    // and the row's flags.  Nothing when no row matches.
    virtual void ApplyAtrTableEntry(const CardAtrEntry* table, const uint8_t* atrBytes, uint64_t length);
    // The secure-messaging key information of [SmartCard Keys] whose value
    // name is a mask list matching this card; true when it is not empty.
    // The value is never traced.
    virtual bool GetSecureMessagingKeyInfo(char* buffer, size_t size);
    // The keys of the key information: "0x" + 2 x length hex digits for the
    // encryption key and, after ';', the MAC key; or the word TEST (length
    // 16 only) for the configured test keys.  True when a key was produced.
    virtual bool GetSecureMessagingKey(uint8_t* encryptionKey, uint8_t* macKey, size_t length);
    // The answer stored for a command in "card.txt" of the user's own card
    // cache folder (section: this card's ATR, name: the command, both in
    // hex), decoded from byte offset on into the response; with der the
    // length is cut to the DER object the answer begins with.  *responseLength
    // is the capacity on entry.  True when found and decoded.
    virtual bool LookupStoredResponse(const uint8_t* command, uint64_t commandLength, uint64_t offset,
                                      uint8_t* response, uint64_t* responseLength, bool der);

    // ---- Compression --------------------------------------------------------

    // Sets compression up on first use; true when it can be used.
    bool InitCompression();
    // Compresses objects of 256 to 0xFFFF bytes in the card type's marker
    // form (CARD_COMPRESS_ZLIB) or as a gzip image (CARD_COMPRESS_GZIP)
    // when that saves at least 4 bytes; true when the buffer now holds
    // compressed data.
    bool CompressData(uint8_t* buffer, uint64_t* length, int mode);
    // Inflates a compressed object (any marker form, a bare zlib stream or a
    // gzip image) in place, never past capacity bytes; true when the buffer
    // held compressed data and now holds it inflated.  Otherwise the buffer
    // is left as it was.
    bool UncompressData(uint8_t* buffer, uint64_t* length, uint64_t capacity);

    // ---- Data ---------------------------------------------------------------

    uint32_t typeCode = CARD_TYPE_PLAIN;
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    const char* manufacturer;
    const char* model;
    CBuffer serialNumber;
    uint64_t atrTableFlags = 0;
    CReader* reader;
    // Free for the subclasses.
    uint8_t driverState8 = 0;
    uint64_t driverState64 = 0;
    uint8_t driverState8b = 0;
    CBuffer rootPath;
    CardPinStatusEntry pinStatusCache[4];
    // SW1 * 256 + SW2 of the last response; 0 at the start of every command.
    uint16_t lastStatusWord = 0;
    CBuffer atr;
    CBuffer currentAid;
    uint8_t classByte = 0x00;
    uint8_t challengeValid = 0;
    // While set, SendCommand sends the data as one APDU.
    uint8_t noChaining = 0;
    // While set, the commands sent carry a PIN or key parts, or answer with
    // secret data (decipher, derive): neither their data nor the data of
    // their answers reach a trace line.  Drivers set it around such
    // commands.
    uint8_t sensitiveCommand = 0;
    uint8_t compressionSetUp = 0;
    uint8_t markerWithLength = 0;

private:
    // The trace line of a command; the data only when it is traceable.
    void TraceCommand(const uint8_t* command, uint64_t commandLength);
    // The trace line of the answer to the command that began with the
    // three header bytes (CLA, INS, P1).
    void TraceAnswer(const uint8_t* header, uint64_t commandLength, CK_RV rv, const uint8_t* response,
                     uint64_t responseLength, uint64_t elapsed);
};
