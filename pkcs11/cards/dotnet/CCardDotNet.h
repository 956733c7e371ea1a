// The .NET smart cards.  Such a card has no ISO file system or key commands:
// everything is a remote call of a method of the card service "MSCM".  A
// call is a frame (method call byte, the service's fixed object reference,
// the 16-bit method identifier, the service name and the argument bytes)
// carried in commands 80 C2 00 00: one command up to 255 bytes, else pieces
// of at most 244 frame bytes, each behind an 11-byte piece header.  The
// answer is collected with GET RESPONSE and is empty (a method without
// result), a typed value (a 6-byte type code, then the value) or an
// exception thrown on the card (exactly 6 bytes: 00, its namespace code and
// its 16-bit identifier).
//
// This part of the driver holds the transport (InvokeMethod), the exception
// table (MapException) and the 28 methods of the service the driver calls,
// each as one member that builds the arguments, calls and checks the
// answer.  Every count and length in an answer is read through the bounded
// cursor and checked against the bytes received; a count past them is a bad
// answer (CKR_DEVICE_ERROR).  Methods that carry a PIN, an authentication
// response or a key, and those that answer with a decrypted block, go with
// sensitiveCommand set, so their bytes reach no trace line.
//
// The driver over these methods (CCardDotNet.cpp) maps the card interface
// onto them: PINs as card roles (the PIN record's reference byte: 1 the
// user PIN, 2 the administrator key, answered with an 8-byte DES or
// triple-DES challenge-response, 4, 8 and 16 further PINs), files by name
// ("mscp\cmapfile", the certificate files mscp\kxcNN and mscp\kscNN
// written compressed, "cardid"), the serial number from "cardid" or a card
// property.  The keys (CCardDotNetKeys.cpp) live in 15 CAPI key
// containers, each with an exchange (key spec 1) and a signature key (key
// spec 2); the card computes raw RSA only.
//
// Trace lines begin "CardDotNet - ".
#pragma once

#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardFactory.h"

#include <cstdint>
#include <memory>
#include <new>

// The ATR table of the family (manufacturer, model and flags of a row; flag
// bit 0: the serial number comes from the card property, not from the file
// "cardid").  Ended by a row whose masks are null.
extern const CardAtrEntry kDotNetAtrs[];

// Room for bytes that may be secret (a frame with a PIN, a key blob, a
// decrypted answer), zero-filled, wiped and freed when released; Data() is
// null without memory.
class DotNetRoom
{
public:
    explicit DotNetRoom(uint64_t size)
        : m_size(size), m_bytes(new (std::nothrow) uint8_t[size == 0 ? 1 : size]())
    {
    }
    ~DotNetRoom()
    {
        if (m_bytes)
            SecureWipe(m_bytes.get(), m_size);
    }
    DotNetRoom(const DotNetRoom&) = delete;
    DotNetRoom& operator=(const DotNetRoom&) = delete;

    uint8_t* Data() { return m_bytes.get(); }
    uint64_t size() const { return m_size; }

private:
    uint64_t m_size;
    std::unique_ptr<uint8_t[]> m_bytes;
};

// The driver of a .NET card (card type 21); null without memory.
std::unique_ptr<CCard> CreateCardDotNet(CReader* reader, const uint8_t* atr, uint64_t atrLength);

// ---- Answer decoding ---------------------------------------------------------------

// Namespace codes of exceptions and types.
#define DOTNET_NAMESPACE_SYSTEM 0xD25D1Cu
#define DOTNET_NAMESPACE_SYSTEM_IO 0xD5E6DBu
// Type codes of the typed answers (namespace System).
#define DOTNET_TYPE_BYTE_ARRAY 0x45A3u
#define DOTNET_TYPE_INTEGER 0x61C0u
#define DOTNET_TYPE_INTEGER_ARRAY 0x61C1u
#define DOTNET_TYPE_TEXT 0x1127u
#define DOTNET_TYPE_TEXT_ARRAY 0x1128u

// True when the answer is an exception of the namespace: exactly 6 bytes
// (at least 6 with atLeast) beginning 00 and the namespace code; *id gets
// the identifier (bytes 4 and 5).
bool CardDotNetIsException(const uint8_t* answer, uint64_t length, uint32_t ns, bool atLeast, uint16_t* id);
// Reads the 6-byte type code of a typed value of namespace System; false
// (the cursor at its end) when the answer does not begin with that type.
bool CardDotNetTakeType(CCardTlvReader& cursor, uint16_t type);
// A big-endian number of 1 to 4 bytes.
bool CardDotNetTakeNumber(CCardTlvReader& cursor, uint64_t width, uint32_t* value);
// A byte-array answer: its count, and the first min(count, capacity) bytes,
// which must have been received.  *bytes points at them, *taken is their
// number.
bool CardDotNetTakeByteArray(const uint8_t* answer, uint64_t length, uint64_t capacity, const uint8_t** bytes,
                             uint64_t* taken, uint32_t* count);
// The exception's short name and result; a null name and CKR_DEVICE_ERROR
// for an identifier the table does not hold.
CK_RV CardDotNetExceptionResult(uint16_t id, const char** name);

// ---- File names ------------------------------------------------------------------------

// The name of the product's own data file of an index: "mscp\", the first
// three characters of the product prefix and the index modulo 100 as two
// digits, or "info" for the index 0xFFFFFFFF.  False (the text emptied) for
// a size of 13 or less.
bool CardDotNetMakeFileName(uint32_t index, char* text, uint64_t size);
// True for the files written compressed: the certificate files mscp\kxcNN
// and mscp\kscNN (exactly 10 characters) and the product's data files.
bool CardDotNetIsCompressibleFile(const char* path);

// ---- Roles, paths and keys --------------------------------------------------------

// Card roles (the PIN record's reference byte).
#define DOTNET_ROLE_NONE 0u
#define DOTNET_ROLE_USER 1u
#define DOTNET_ROLE_ADMIN 2u
#define DOTNET_ROLE_EVERYONE 3u
// Key specs of a container and the number of containers.
#define DOTNET_KEY_EXCHANGE 1u
#define DOTNET_KEY_SIGNATURE 2u
#define DOTNET_CONTAINERS 15u

// The role of an access condition of the card interface: PIN 1 the user
// (1), PIN 2 to 4 the roles 4, 8 and 16, the SO the administrator (2),
// always everyone (3), anything else nobody (0).
uint8_t CardDotNetRoleOfCondition(uint8_t condition);
// The access condition of a role (the inverse, 0 for any other role).
uint8_t CardDotNetConditionOfRole(uint8_t role);
// A path record's name as a terminated text in the caller's buffer; false
// (the text empty) for a name of 260 bytes or more or one that does not
// fit the buffer.
bool CardDotNetToText(const CardPath* path, char* text, uint64_t size);

// The public part of one key of a container: no key while modulusBits is 0.
struct DotNetContainerKey
{
    uint64_t modulusBits = 0;
    uint8_t modulus[512] = {};
    // Leading zero bytes removed.
    uint8_t exponent[4] = {};
    uint8_t exponentLength = 0;
    // 1 when the container property 0x80 holds 0 for this key: the key is
    // not marked always sensitive and never extractable.
    uint8_t zeroProperty = 0;
};

// The cached record of one container.
struct DotNetContainer
{
    uint8_t loaded = 0;
    uint8_t role = DOTNET_ROLE_USER;
    // Index 0 the exchange key, 1 the signature key.
    DotNetContainerKey keys[2];
};

// Reads the key entries of a container value (per key: 03 01 spec 01 E
// exponent 02 M modulus, M in units of 16 bytes) into the record's keys,
// from the start while more than 14 bytes remain; an entry that does not
// match or fit ends the reading.  The number of entries read.
int CardDotNetParseContainer(const uint8_t* value, uint64_t length, DotNetContainer* container);
// The import blob of a key record: prime 1, prime 2, coefficient, exponent
// 1, exponent 2 (half the modulus size each), private exponent and modulus
// (the modulus size each), each right-aligned in its room, then the public
// exponent as 4 bytes.  length must be (bits / 8) * 9 / 2 + 4.
// CKR_ATTRIBUTE_VALUE_INVALID for an exponent over 4 bytes, CKR_FUNCTION_FAILED
// for a component longer than its room or a wrong length.
CK_RV CardDotNetMakeKeyBlob(const CardKeyRecord& key, uint8_t* blob, uint64_t length);
uint64_t CardDotNetKeyBlobLength(uint64_t modulusBits);

// Key attribute bits of CardKeyRecord::flags (above the access byte).
#define DOTNET_KEY_PRIVATE 0x10000ull
#define DOTNET_KEY_MODIFIABLE 0x20000ull
#define DOTNET_KEY_PUBLIC_VALUE 0x40000ull
#define DOTNET_KEY_SENSITIVE 0x100000ull
#define DOTNET_KEY_ALWAYS_SENSITIVE 0x400000ull
#define DOTNET_KEY_NEVER_EXTRACTABLE 0x800000ull
#define DOTNET_KEY_DECRYPT 0x4000000ull
#define DOTNET_KEY_SIGN 0x8000000ull
#define DOTNET_KEY_SIGN_RECOVER 0x10000000ull
#define DOTNET_KEY_UNWRAP 0x20000000ull

class CCardDotNet : public CCard
{
public:
    // Type 21, the family's default maker and model, then the ATR table row
    // and RefreshCardInfo without trace: construction already calls the
    // card (6.0 when the version cannot be read).
    CCardDotNet(CReader* reader, const uint8_t* atr, uint64_t atrLength);
    // Wipes the default response.
    ~CCardDotNet() override;

    // The ISO table of the card base with the family's rows.
    CK_RV CheckStatusWord(uint16_t statusWord) override;

    // ---- The card interface ------------------------------------------------------------
    // Key-pair generation and raw RSA; with [SmartCard] SimulateUnsupported
    // also the EC mechanisms (0x1040 to 0x1046 and 0x1050).  CKR_BUFFER_TOO_SMALL
    // and the count for a list too short.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    // The RSA key sizes from [MiniDriver] MinKeySize and MaxKeySize, else
    // from the card, else 1024 to 2048.
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // From the card property 6 (ATR flag bit 0) or the file "cardid": the
    // digits of a length-prefixed BCD number, else upper-case hex; the last
    // characters that fit, terminated when there is room.
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    // Nothing to select: 0.
    CK_RV SelectRoot() override;
    // Cached by the record's PIN type; with askCard the card's tries left of
    // the role (255 when unknown).
    uint64_t GetPinStatus(const PinRecord* pin, bool askCard) override;
    // Marks the cached value unknown, whatever the value.
    void SetPinStatus(const PinRecord* pin, uint64_t value) override;
    // Role 0 sends nothing; role 2 answers a challenge under the value as
    // DES or triple-DES key; the user PIN by RemoteVerifyPin, other roles by
    // Authenticate; an empty PIN on a PIN pad reader on the pad.  A failure
    // is CKR_PIN_LOCKED when the card then reports no tries, else
    // CKR_PIN_INCORRECT.
    CK_RV VerifyPin(PinRecord* pin) override;
    // The user PIN and the administrator key by ChangeReferenceData, the
    // other roles by the secured change (SHA-1 and triple DES); a new PIN of
    // more than 56 characters for those is CKR_PIN_INVALID before any
    // command.
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    // The administrator's response (8 bytes) or key unblocks the role of
    // newPin; the administrator key itself cannot be unblocked (0x54).
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    CK_RV AuthenticateAdmin(const CardSpan* response) override;
    // The directory gets the access bytes 06 06 04 whatever the list says.
    CK_RV CreateDF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord* pin,
                   CardPath* path) override;
    CK_RV CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord* pin,
                   CardPath* path) override;
    // A key in the container of the key path (low byte the key spec, the
    // next byte the container index): imported from the record, or made on
    // the card, in software when the card refuses.  0x54 for a role other
    // than the user on a card below version 6.
    CK_RV CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                    CardPath* keyPath) override;
    // A path with a backslash is a file, any other a directory.
    CK_RV DeleteFile(CardPath* path, PinRecord* pin) override;
    // Every file of "mscp" deleted, "mscp\cmapfile" reset to 86 zero bytes;
    // 0 once the PIN was verified.
    CK_RV DeleteAllFiles(PinRecord* soPin) override;
    // The file, inflated when it is a compressible one stored compressed.
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    // The public key of the key path from the cached container record.
    CK_RV ReadPublicKey(CardPath* keyPath, CardKeyRecord* key) override;
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin) override;
    // Raw RSA (CKM_RSA_X_509) only; the PIN is verified only when the card
    // refuses the first try.
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    // The input right-aligned in a zero block of the output's capacity,
    // decrypted raw; CKR_DATA_LEN_RANGE for an input longer than that.
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;
    // Challenges of 8 bytes (the user's for PIN type 1, else the role
    // challenge); a request of exactly 8 marks the challenge valid and keeps
    // its response under the configured default administrator key.
    CK_RV GenerateRandom(uint8_t flag, CardSpan* output) override;

    // ---- The driver's own operations ------------------------------------------------
    // Stores the serial number in "cardid": decimal digits as
    // length-prefixed BCD, other text as hex ("0x" and other characters
    // ignored) filled with FF, 16 bytes.
    virtual CK_RV WriteSerialNumber(const char* text, uint64_t length, PinRecord* pin);
    // A key pair in software for the record's size and exponent, copied into
    // the record.
    virtual CK_RV GenerateSoftwareKey(CardKeyRecord* key);
    // True when the directory of the path lists its file name.
    virtual bool FileExists(const char* path);
    // The access bytes of a file: the administrator's, the user's and
    // everyone's rights (bit 4 from the first condition, 2 the second, 1 the
    // third).
    CK_RV MakeAccessBytes(const CardAccessList* access, uint8_t bytes[3]);
    // A PIN command carried out by the reader's PIN pad after SELECT of the
    // service.
    CK_RV SendPinPadCommand(uint8_t ins, uint8_t role, const uint8_t* data, uint64_t length);

    // ---- The transport ---------------------------------------------------------------
    // Calls a method: builds the frame, sends it (one command or pieces),
    // collects the answer with GET RESPONSE and checks the final 9000.  With
    // an answer buffer, *answerLength is its capacity on entry and the bytes
    // copied on return (the rest traced as ignored).  0 when the card took
    // the call whatever the answer holds; CKR_HOST_MEMORY (2) without
    // memory, CKR_FUNCTION_FAILED (6) for a refused piece, CKR_DEVICE_ERROR for
    // a final status other than 9000, or the exchange's code.
    virtual CK_RV InvokeMethod(uint16_t method, const uint8_t* arguments, uint64_t argumentLength,
                               uint8_t* answer, uint64_t* answerLength);
    // The result of an exception thrown on the card; *name (when given) its
    // short name or null.  The identifier is kept in lastStatusWord; an IO,
    // Cryptographic or OutOfMemory exception that differs from the value
    // held there first forces the card's garbage collector and refreshes
    // the card's figures.
    virtual CK_RV MapException(uint16_t id, const char** name);
    // Reads the service version into versionMajor and versionMinor (the
    // text "7.2.0.4" gives 7 and 20; 6.0 on any failure); with trace set
    // and a version of 6 or above also the free space and key sizes, traced.
    virtual CK_RV RefreshCardInfo(bool trace);

    // ---- The methods of the card service ---------------------------------------------
    // A challenge of exactly length bytes.
    CK_RV GetChallenge(uint8_t* challenge, uint64_t length);
    // Changes a role's reference data (mode 0 with the old value, 1 an unblock by
    // the administrator's response).
    CK_RV ChangeReferenceData(uint8_t mode, uint8_t role, const uint8_t* oldValue, uint64_t oldLength,
                              const uint8_t* newValue, uint64_t newLength);
    CK_RV RemoteVerifyPin(uint8_t role, const uint8_t* pin, uint64_t length);
    // A key in a CAPI container: imported from the blob, or made on the card
    // without one.
    CK_RV CreateContainer(uint8_t index, uint8_t keySpec, uint32_t modulusBits, const uint8_t* blob,
                          uint64_t blobLength);
    CK_RV DeleteContainer(uint8_t index);
    // The container value, cut to the capacity *length.
    CK_RV GetContainer(uint8_t index, uint8_t* value, uint64_t* length);
    CK_RV PrivateKeyDecrypt(uint8_t index, uint8_t keySpec, const uint8_t* input, uint64_t inputLength,
                            uint8_t* output, uint64_t* outputLength);
    // Containers in use, containers possible and free bytes; values the
    // answer does not hold are all ones.
    CK_RV QueryFreeSpace(uint64_t* values, uint64_t count);
    // Minimum, maximum, increment and default RSA modulus size.
    CK_RV QueryKeySizes(uint64_t sizes[4]);
    // The access bytes: the administrator's, the user's and everyone's
    // rights.
    CK_RV CreateCardFile(const char* path, const uint8_t access[3], uint32_t initialSize);
    CK_RV CreateCardDirectory(const char* path, const uint8_t access[3]);
    // Writes the whole file (compressed first when the file is one of the
    // compressible kinds and that saves room).
    CK_RV WriteCardFile(const char* path, const uint8_t* data, uint64_t length);
    // The file's content as stored, cut to the capacity *length.
    CK_RV ReadCardFile(const char* path, uint8_t* data, uint64_t* length);
    CK_RV DeleteCardFile(const char* path);
    CK_RV DeleteCardDirectory(const char* path);
    // The names of a directory's files (null: the root), each followed by a
    // zero byte, in a zero-filled buffer; only names received whole and
    // fitting the buffer.
    CK_RV GetFiles(const char* directory, char* buffer, uint64_t size);
    // The version text, terminated (at most 15 characters).
    CK_RV GetServiceVersion(char* text, uint64_t size);
    // The 8-byte challenge of a role's authentication (role 2).
    CK_RV GetRoleChallenge(uint8_t challenge[8]);
    // An authentication step of a role; the card's answer (a byte array)
    // into output up to *outputLength, none without output.
    CK_RV Authenticate(uint8_t mode, uint8_t role, const uint8_t* data, uint64_t length, uint8_t* output,
                       uint64_t* outputLength);
    CK_RV Deauthenticate(uint8_t role);
    CK_RV ChangeAuthenticator(uint8_t mode, uint8_t role, const uint8_t* oldValue, uint64_t oldLength,
                              uint8_t targetRole, const uint8_t* newValue, uint64_t newLength);
    CK_RV GetContainerProperty(uint8_t index, uint8_t property, uint8_t* value, uint64_t* length);
    // A container property of one byte (*value); an answer of the card is
    // copied back into value up to *length (0 when it answers nothing).
    CK_RV SetContainerProperty(uint8_t index, uint8_t property, uint8_t* value, uint64_t* length);
    CK_RV GetCardProperty(uint8_t property, uint8_t* value, uint64_t* length);
    // data may be null (the null array); the card's answer is copied back
    // into data up to *answerLength (0 when it answers nothing).
    CK_RV SetCardProperty(uint8_t property, uint8_t* data, uint64_t dataLength, uint8_t flags,
                          uint64_t* answerLength);
    // Sent only from card version 7 on; 0 without a command before.
    CK_RV ForceGarbageCollector();
    // The administrator's response to the last challenge.
    CK_RV ExternalAuthenticate(const uint8_t* data, uint64_t length) override;
    CK_RV GetTriesRemaining(uint8_t role, uint64_t* tries);

    // ---- Data ---------------------------------------------------------------------------
    // Minimum, maximum, increment and default RSA size; 0 until needed.
    uint64_t keySizes[4] = {};
    DotNetContainer containers[DOTNET_CONTAINERS];
    // The last 8-byte challenge under the default administrator key, while
    // hasDefaultResponse is set (a default key is configured).
    uint8_t defaultResponse[8] = {};
    uint8_t hasDefaultResponse = 0;

private:
    // The default administrator key of the settings ([SmartCard DotNet]
    // DefaultAdminKey, 48 hex digits); false when none is configured.
    bool DefaultAdminKey(uint8_t key[24]);
    // The 8-byte response to a fresh challenge (GetChallenge, or
    // GetRoleChallenge with role set) under a DES or triple-DES key.
    CK_RV ChallengeResponse(const uint8_t* key, uint64_t keyLength, bool role, uint8_t response[8],
                            const char* noChallenge, const char* noEncryption);
    // The administrator's value as a response: 8 bytes are the response
    // itself, any other value the key of ChallengeResponse.
    CK_RV ResponseOfValue(const PinRecord& value, bool role, uint8_t response[8], const char* noChallenge,
                          const char* noEncryption);
    // The PIN verification that precedes a file operation, when the record
    // names a PIN.
    CK_RV VerifyBefore(PinRecord* pin, const char* failed);
    // The secured change of a role's PIN.
    CK_RV SecuredChange(uint8_t role, const PinRecord* oldPin, const PinRecord* newPin);
    // The key spec and container index of a key path; false for a bad one.
    static bool KeyOfPath(const CardPath* keyPath, uint8_t* keySpec, uint8_t* index);
    // The container's record, read from the card when it is not loaded.
    CK_RV LoadContainer(uint8_t index);
    // One round of key creation.
    CK_RV CreateKeyRound(CardKeyRecord* key, uint8_t index, uint8_t keySpec, uint8_t* blob,
                         uint64_t blobLength);

    // InvokeMethod with sensitiveCommand set, for calls that carry or answer
    // secrets.
    CK_RV InvokeHidden(uint16_t method, const uint8_t* arguments, uint64_t argumentLength, uint8_t* answer,
                       uint64_t* answerLength);
    // InvokeMethod (hidden: InvokeHidden) with the method's failure trace.
    CK_RV InvokeTraced(uint16_t method, const uint8_t* arguments, uint64_t argumentLength, uint8_t* answer,
                       uint64_t* answerLength, const char* failed, bool hidden = false);
    // Sends the frame in pieces; *sw gets the status that ended the sending.
    CK_RV SendPieces(const uint8_t* frame, uint64_t length, uint16_t* sw);
    // A method without result: an empty answer is 0 (with the success
    // trace), an exception of the namespace its mapped result, anything else
    // the bad-response trace and CKR_DEVICE_ERROR.
    CK_RV CallVoid(uint16_t method, const uint8_t* arguments, uint64_t argumentLength, bool hidden,
                   uint32_t ns, const char* failed, const char* success, const char* bad);
    // CallVoid of a method whose one argument is a path (exceptions of
    // System.IO).
    CK_RV CallWithPath(uint16_t method, const char* path, const char* failed, const char* success,
                       const char* bad);
    // The answer of a method whose exceptions are of "any" namespace.
    CK_RV AnyException(const uint8_t* answer, uint64_t length, const char* bad);
    // The forms of a byte-array answer: the call hidden, an empty answer
    // also taken (traced with empty when given), every other answer taken as
    // an exception of any namespace.
    enum : unsigned
    {
        kHidden = 1,
        kOrEmpty = 2,
        kOrException = 4
    };
    // A method that answers a byte array copied into output up to
    // *outputLength (the answer read into that room and extra bytes): 0, or
    // the failure's result.
    CK_RV CallForBytes(uint16_t method, const uint8_t* arguments, uint64_t argumentLength, uint8_t* output,
                       uint64_t* outputLength, uint64_t extra, unsigned form, const char* failed,
                       const char* bad, const char* empty = nullptr);
    // A method that answers an integer array: up to count elements, the
    // answer read into room bytes.
    CK_RV CallForIntegers(uint16_t method, uint64_t* values, uint64_t count, uint64_t room,
                          const char* failed, const char* bad);
};
