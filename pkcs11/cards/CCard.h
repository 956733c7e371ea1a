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
// The 74 virtual operations stand in their slot order; the base answers
// for a plain card (most operations are "not supported", 0x54), keeps the
// PIN status cache and the card-resident update counter, and gives the
// helpers every driver shares.  The records they take are in CardRecords.h.
//
// Trace lines begin "Card - ".
#pragma once

#include "foundation/util/CBuffer.h"
#include "pkcs11/cards/CardRecords.h"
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
    CCard(const CCard&) = delete;
    CCard& operator=(const CCard&) = delete;

    // ---- The 74 operations, in slot order -----------------------------------
    // "Not supported" below: the base traces "Card - <what> not supported"
    // and answers CKR_FUNCTION_NOT_SUPPORTED.

    // 1. Closes the card through the reader within a reader session.
    virtual ~CCard();
    // 2. Stores the ATR; 0.  Drivers select their application here; a
    // non-zero result makes the factory discard the driver.
    virtual CK_RV Initialize(const uint8_t* atr, uint64_t atrLength);
    // 3. Base 0.
    virtual CK_RV Terminate();
    // 4. Base: CKM_RSA_PKCS alone.  A null list asks for the count; a list
    // of count 0 gets the count and CKR_BUFFER_TOO_SMALL.
    virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count);
    // 5. Base: CKM_RSA_PKCS with 1024 to 1024 bits; any other mechanism
    // CKR_MECHANISM_INVALID.
    virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info);
    // 6. Narrows the key-size range to [SmartCard] KeySizeRSA (RSA
    // mechanisms) or KeySizeECC (EC mechanisms).
    virtual void LimitKeySizes(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info);
    // 7. The serial number as 15 decimal digits from file 3F00 0002;
    // *length is the room on entry (at least 15) and the digits on return.
    virtual CK_RV GetSerialNumber(char* text, uint64_t* length);
    // 8. The serial number blank-padded to the width, or its last width
    // characters; no terminator.
    virtual CK_RV GetSerialNumberPadded(char* field, uint64_t width);
    // 9. Stores a serial-number text.
    virtual CK_RV SetSerialNumber(const uint8_t* data, uint64_t length);
    // 10. Base false: no card-resident update counter.
    virtual bool GetUpdateCounterFile(CardPath* file);
    // 11. True while the card-resident update counter is in use (asked of
    // the driver once); its file is copied to a given record.
    virtual bool IsUpdateCounterEnabled(CardPath* file);
    // 12. With the flag set, the counter that changes with every write; 0
    // when disabled or unreadable.
    virtual uint32_t GetUpdateCounter(bool flag);
    // 13. Counts a change on the card (flag set: the write counters, clear:
    // the other counter) and gives the new value; 0 when disabled or
    // unreadable.
    virtual uint32_t IncrementUpdateCounter(PinRecord* pin, bool flag);
    // 14. Stores the application path that SelectRoot selects.
    virtual CK_RV SetRootPath(const uint8_t* path, uint64_t length);
    // 15. Not supported.
    virtual CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response);
    // 16. Not supported.
    virtual CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci);
    // 17. Not supported.
    virtual CK_RV SelectKey(CardPath* key, CardSpan* response);
    // 18. SelectFile of rootPath, or SelectAID without an AID when it is
    // empty.
    virtual CK_RV SelectRoot();
    // 19. Base 0, nothing listed.
    virtual CK_RV ListFiles(CardSpan* output);
    // 20. Base: the tries left from the PIN status cache, 255 when unknown.
    virtual uint64_t GetPinStatus(const PinRecord* pin, bool askCard);
    // 21. Records the tries left in the PIN status cache (four PINs).
    virtual void SetPinStatus(const PinRecord* pin, uint64_t value);
    // 22. The login of the profiles: skips what need not be sent, else
    // VerifyPin, and records the tries left.
    virtual CK_RV VerifyPinWithStatus(PinRecord* pin);
    // 23. Not supported.  Drivers: CKR_PIN_INCORRECT, CKR_PIN_LOCKED, the
    // status word left in lastStatusWord.
    virtual CK_RV VerifyPin(PinRecord* pin);
    // 24. Not supported.
    virtual CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin);
    // 25. Not supported.
    virtual CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin);
    // 26. EXTERNAL AUTHENTICATE; 9000 gives 0, another word
    // CKR_PIN_INCORRECT.
    virtual CK_RV ExternalAuthenticate(const uint8_t* data, uint64_t length);
    // 27. Base: ExternalAuthenticate of the span.
    virtual CK_RV AuthenticateAdmin(const CardSpan* response);
    // 28. A challenge fetched from the card is still usable.
    virtual bool IsChallengeValid();
    // 29. Transmit clears it after every command.
    virtual void SetChallengeValid(bool valid);
    // 30. Base 0.
    virtual CK_RV InitializeCard(PinRecord* soPin);
    // 31. Base 0.
    virtual CK_RV ActivateApplet(PinRecord* soPin);
    // 32. - 34. Not supported.
    virtual CK_RV CreateDF(uint64_t size, const CardSpan* content, const CardAccessList* access,
                           PinRecord* pin, CardPath* path);
    virtual CK_RV CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access,
                           PinRecord* pin, CardPath* path);
    virtual CK_RV CreateSecurityFile(uint64_t size, const CardSpan* content, const CardAccessList* access,
                                     PinRecord* pin, CardPath* path, const char* puk);
    // 35. Not supported.
    virtual CK_RV CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                            CardPath* keyPath);
    // 36. Not supported.
    virtual CK_RV DeleteFile(CardPath* path, PinRecord* pin);
    // 37. Not supported.
    virtual CK_RV DeleteAllFiles(PinRecord* soPin);
    // 38. Base: as DeleteAllFiles.
    virtual CK_RV DeleteAllKeys(PinRecord* pin);
    // 39. Not supported.
    virtual CK_RV CheckAccessibility(CardPath* path, uint8_t reference, uint64_t flags, uint64_t* answer);
    // 40. Base true.
    virtual bool IsKeySizeSupported(uint8_t keyType, uint64_t size, uint64_t flags, uint8_t reference);
    // 41. Base CKR_FUNCTION_NOT_SUPPORTED without a trace.
    virtual CK_RV SelectAndCheckKey(CardPath* key, uint64_t length, uint64_t* answer);
    // 42. Base false.
    virtual bool IsFileAbsent(const CardPath* path);
    // 43. Reads a whole file (with a TLV count n above 0 cut to its first n
    // objects).  Not supported.
    virtual CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount);
    // 44. Not supported.
    virtual CK_RV ReadPublicKey(CardPath* keyPath, CardKeyRecord* key);
    // 45. Not supported.
    virtual CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin);
    // 46. - 49. Not supported.
    virtual CK_RV Encrypt(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                          CardSpan* output);
    virtual CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                          const CardSpan* input, CardSpan* output);
    // True when the card pads OAEP itself by the caller's parameters, which
    // Decrypt then takes in its word (the address of the
    // CK_RSA_PKCS_OAEP_PARAMS); a card without it decrypts OAEP only by its
    // own fixed parameters, so none given by a caller reaches it.
    virtual bool TakesOaepParameters() const { return false; }
    virtual CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                       CardSpan* output);
    virtual CK_RV DeriveKey(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin,
                            const CardSpan* parameters, CardSpan* output);
    // 50. Not supported.
    virtual CK_RV SeedRandom(uint8_t flag, const uint8_t* seed, uint64_t length);
    // 51. Fills the span with GET CHALLENGE answers.
    virtual CK_RV GenerateRandom(uint8_t flag, CardSpan* output);
    // 52. The key reference byte of a key path.
    virtual uint8_t GetKeyReference(const CardPath* key);
    // 53. Zeroes the record and sets its key reference.
    virtual void InitKeyInfo(uint8_t reference, CardPath* key);
    // 54. Base CKR_FUNCTION_FAILED.
    virtual CK_RV GetKeyFileSizes(uint64_t modulusBits, uint64_t* sizes, uint64_t flags);
    // 55. A file id not yet used under rootPath, probed with SelectFile:
    // 'K' 01.. for a key (flag 0x40000), 'C' 11.. (21.. with flag 0x10000)
    // for other objects.  CKR_FUNCTION_FAILED when all 31 are taken.
    virtual CK_RV FindFreeFileId(uint64_t objectFlags, CardPath* path);

    // 56. A command given as hex text: CLA, INS, P1, P2 and the command data,
    // without Lc and Le; blanks are removed first.  CKR_FUNCTION_FAILED for
    // fewer than 4 bytes, text that is not hex or no memory; otherwise the
    // command's transport error or its status word mapped by
    // CheckStatusWord.
    virtual CK_RV SendHexCommand(const char* text);
    // 57. Sends a command, as chained pieces of [SmartCard] CommandChaining
    // bytes when the data is longer (unless noChaining is set).  The status
    // word is that of the last piece.  With an output buffer, *outputLength
    // is its capacity and the expected length Le on entry, the bytes
    // received on return.
    virtual CK_RV SendCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                              uint64_t dataLength, uint8_t* output, uint64_t* outputLength,
                              uint16_t* statusWord, uint32_t timeout);
    // 58. One exchange through the reader session with its trace lines
    // (also into the call-trace file when one is set) and timing; the
    // reader's result.  *responseLength is the capacity on entry and the
    // bytes received on return.  Clears challengeValid.
    virtual CK_RV Transmit(const uint8_t* command, uint64_t commandLength, uint8_t* response,
                           uint64_t* responseLength, uint32_t timeout);
    // 59. Encodes and sends exactly one APDU (arguments as SendCommand).
    virtual CK_RV BuildAndTransmit(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                                   uint64_t dataLength, uint8_t* output, uint64_t* outputLength,
                                   uint16_t* statusWord, uint32_t timeout);
    // 60. True when command data may be traced in full ([SmartCard]
    // TraceApduData).
    virtual bool IsDetailedTrace();
    // 61. True when the data of a command may be traced: SELECT; MANAGE
    // SECURITY ENVIRONMENT and PERFORM SECURITY OPERATION of an ISO class;
    // with detailed tracing every other command but those that carry PIN
    // or key material (VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER
    // and every command sent while sensitiveCommand is set).
    virtual bool IsTraceableCommand(uint8_t cla, uint8_t ins);
    // 62. CReader::GetAttribute of the card's reader.
    virtual CK_RV GetReaderAttribute(uint32_t id, uint8_t* buffer, uint64_t* length);

    // 63. - 67. Per-card configuration and the drivers' ATR tables.
    // The value of GetCardConfigString as a decimal or "0x" hex number of at
    // most 11 characters.
    virtual bool GetCardConfigNumber(const char* section, const char* key, uint32_t variant,
                                     uint32_t* number);
    // The value of GetCardConfigString as a flag: "true", "yes" or "1" give
    // true, "false", "no" or "0" false; any other text (and "auto") counts
    // as not found.
    virtual bool GetCardConfigBool(const char* section, const char* key, uint32_t variant, bool* flag);
    // The value of section/key for this card from the global configuration
    // (LookupCardConfig); true when one was found.
    virtual bool GetCardConfigString(const char* section, const char* key, uint32_t variant, char* buffer,
                                     size_t size);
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
    // 68. Base false: no secure messaging.
    virtual bool StartSecureMessaging();
    // 69. Base: nothing (no secure messaging).
    void ClearSecureMessaging(bool flag) override;
    // 70. - 71. Configured secure-messaging keys of this card.
    // The secure-messaging key information of [SmartCard Keys] whose value
    // name is a mask list matching this card; true when it is not empty.
    // The value is never traced.
    virtual bool GetSecureMessagingKeyInfo(char* buffer, size_t size);
    // The keys of the key information: "0x" + 2 x length hex digits for the
    // encryption key and, after ';', the MAC key; or the word TEST (length
    // 16 only) for the configured test keys.  True when a key was produced.
    virtual bool GetSecureMessagingKey(uint8_t* encryptionKey, uint8_t* macKey, size_t length);
    // 72. The 16-byte session keys of a shared secret S: encryption key =
    // H(S || 00000001), MAC key = H(S || 00000002), each cut to 16 bytes;
    // H the digest mechanism given.  False for a digest that is unknown or
    // shorter than 16 bytes, or without memory.
    virtual bool DeriveSessionKeys(CK_MECHANISM_TYPE digest, const uint8_t* secret, uint64_t length,
                                   uint8_t* macKey, uint8_t* encryptionKey);
    // 73. The answer stored for a command in "card.txt" of the user's own card
    // cache folder (section: this card's ATR, name: the command, both in
    // hex), decoded from byte offset on into the response; with der the
    // length is cut to the DER object the answer begins with.  *responseLength
    // is the capacity on entry.  True when found and decoded.
    virtual bool LookupStoredResponse(const uint8_t* command, uint64_t commandLength, uint64_t offset,
                                      uint8_t* response, uint64_t* responseLength, bool der);
    // 74. Maps a status word to a CK_RV; the base answers CKR_FUNCTION_FAILED
    // for every word.  Drivers map through the ISO table of the card base
    // and the list of their own differences (CardStatusWords.h).
    virtual CK_RV CheckStatusWord(uint16_t statusWord);

    // ---- Helpers of every driver -------------------------------------------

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
    // The mechanism list of a driver that asks a fixed set of candidates:
    // a null list or one shorter than the candidates gets their number
    // (with CKR_BUFFER_TOO_SMALL for the short one), else the candidates
    // that GetMechanismInfo accepts, in their order.
    CK_RV ListAcceptedMechanisms(const CK_MECHANISM_TYPE* candidates, CK_ULONG candidateCount,
                                 CK_MECHANISM_TYPE* list, CK_ULONG* count);
    // READ BINARY (INS B0, P1 P2 the byte offset) of the selected file of
    // `size` bytes from offset, in pieces of at most `piece` bytes, into the
    // output up to its capacity (output->length the bytes read).  With a
    // TLV count the first tlvCount BER-TLV objects of what came end the
    // read: none there gives an empty output, a shorter length cuts it.  An
    // answer without data ends the read.  Each status word through
    // CheckStatusWord; the first failure is returned.
    // A card that addresses its files in words of 2^offsetShift bytes gets
    // the offset shifted down in P1 P2.
    CK_RV ReadBinaryInPieces(uint8_t cla, uint64_t offset, uint64_t size, uint64_t piece, CardSpan* output,
                             uint8_t tlvCount, uint32_t timeout, unsigned offsetShift = 0);
    // UPDATE BINARY (INS D6) of the data at the byte offset in pieces of at
    // most `piece` bytes; CKR_DEVICE_MEMORY before any command when it
    // would pass the end of a file of `size` bytes.
    CK_RV UpdateBinaryInPieces(uint8_t cla, uint64_t offset, const uint8_t* data, uint64_t length,
                               uint64_t size, uint64_t piece, uint32_t timeout);
    // The common SELECT by AID of the card families: a given AID replaces
    // the remembered one (currentAid), then SELECT (class byte, A4 04 00) of
    // the remembered AID, its status word through CheckStatusWord and the
    // answer copied into the response, cut to its room.  No AID remembered:
    // 0 and nothing sent.
    CK_RV SelectRememberedAid(const uint8_t* aid, uint64_t length, CardSpan* response, uint32_t timeout);
    // SendCommand with the status word kept in lastStatusWord (*statusWord
    // 0 before the command): the transport's error unchanged, else the
    // word through CheckStatusWord.
    CK_RV SendMapped(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                     uint64_t dataLength, uint8_t* output, uint64_t* outputLength, uint16_t* statusWord,
                     uint32_t timeout);
    // The SELECT of a path on the cards that name files by a 2-byte id or
    // by their path from the MF: a path of three bytes or more beginning
    // 3F00 goes with P1 08 without the 3F00; 3F00 alone with P1 00 and no
    // data; another 2-byte id with P1 00 (inApplication set: the id is one
    // of the application's, which the card may have to select first); any
    // other path with P1 08 as it stands.
    struct SelectForm
    {
        uint8_t p1 = 0x08;
        const uint8_t* data = nullptr;
        uint64_t length = 0;
        bool inApplication = false;
    };
    static SelectForm SelectFormOfPath(const CardPath& path);
    // The rest of a SELECT of that form (class byte, A4, P1, 00) that
    // answered *got bytes and sw: an answer without data and 6Cxx repeats
    // the command with the length xx (T=0), one with 61xx or 9Fxx fetches
    // xx bytes by GET RESPONSE in the given class into the answer (room
    // 256); else the word through CheckStatusWord.
    CK_RV CompleteSelect(uint8_t getResponseClass, const SelectForm& form, uint16_t sw, uint8_t* answer,
                         uint64_t* got);
    // The ATR as upper-case hex text, terminated; CKR_FUNCTION_FAILED
    // without an ATR, CKR_BUFFER_TOO_SMALL for an ATR of 32 bytes or more.
    CK_RV GetAtrHex(char buffer[64]) const;
    // The algorithm reference of an ECDSA signature over a digest of that
    // length (SHA-1, SHA-224, SHA-256, SHA-384, SHA-512), as the security
    // environment of a card names it; 0 for any other length.
    static uint8_t EcdsaAlgorithmForDigest(uint64_t length)
    {
        switch (length)
        {
        case 20:
            return 0x14;
        case 28:
            return 0x34;
        case 32:
            return 0x44;
        case 48:
            return 0x54;
        case 64:
            return 0x64;
        default:
            return 0;
        }
    }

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
    // The card-resident update counter: asked once, in use, its file.
    uint8_t updateCounterChecked = 0;
    uint8_t updateCounterEnabled = 0;
    CardPath updateCounterFile;

private:
    // Traces the message of an operation the base does not offer; 0x54.
    CK_RV NotSupported(const char* message);
    // Writes one line of the exchange, also into the call-trace file when
    // one is configured.
    template <typename... Args> void TraceExchangeLine(const char* format, Args... args);
    // The trace line of a command; the data only when it is traceable.
    void TraceCommand(const uint8_t* command, uint64_t commandLength);
    // The trace line of the answer to the command that began with the
    // three header bytes (CLA, INS, P1).
    void TraceAnswer(const uint8_t* header, uint64_t commandLength, CK_RV rv, const uint8_t* response,
                     uint64_t responseLength, uint64_t elapsed);
};
