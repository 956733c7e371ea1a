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
// Trace lines begin "CardDotNet - ".
#pragma once

#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardFactory.h"

#include <cstdint>

// The ATR table of the family (manufacturer, model and flags of a row; flag
// bit 0: the serial number comes from the card property, not from the file
// "cardid").  Ended by a row whose masks are null.
extern const CardAtrEntry kDotNetAtrs[];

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

class CCardDotNet : public CCard
{
public:
    // Type 21, the family's default maker and model, then the ATR table row.
    // Sends nothing: the card version stays 6.0 until RefreshCardInfo.
    CCardDotNet(CReader* reader, const uint8_t* atr, uint64_t atrLength);

    // The ISO table of the card base with the family's rows.
    CK_RV CheckStatusWord(uint16_t statusWord) override;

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

private:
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
