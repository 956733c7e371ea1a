// The eGate card: a file-system card of the Cryptoflex family with 2-byte
// file ids below a root path, its own CREATE FILE header (FF FF, size, id,
// type, access nibbles and key bits), DIRECTORY and DELETE FILE, a PIN file
// per user PIN and a transport key file (0011) for the security officer,
// and RSA key directories whose files 0012 (private keys) and 1012 (public
// keys) hold one record per key:
//   private: length (2, big-endian), key number + 1, then prime 1, prime 2,
//            coefficient, exponent 1, exponent 2, each of bits / 16 bytes,
//            least significant byte first;
//   public:  length, key number + 1, the modulus (bits / 8 bytes, least
//            significant byte first), the public exponent (4 bytes, least
//            significant byte first);
// a record length of 0 ends a file.  The card computes raw RSA on
// little-endian blocks (a 2048-bit block in two halves, the first with class
// 10) and generates key pairs into its key files.
//
// Class C0 for SELECT, READ/UPDATE BINARY, VERIFY and GET RESPONSE, F0 for
// the administrative commands.  The status words are those of the ACS
// family (the file that already exists is a result of its own).
//
// Trace lines begin "CardEgate - ".
#pragma once

#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/cryptoflex/CCardCryptoflex.h"

#include <cstdint>
#include <memory>
#include <vector>

// The file types of FormatHeader.
#define EGATE_FILE_EF 1u
#define EGATE_FILE_DF 2u
#define EGATE_FILE_SECURITY 3u

// One DIRECTORY answer.
struct EgateEntry
{
    uint16_t fid = 0;
    uint16_t size = 0;
    bool directory = false;
};

class CCardEgate : public CCardCryptoflex
{
public:
    // Type 9, class C0, "Axalto" "eGate" 1.0.
    explicit CCardEgate(CReader* reader);

    // ---- CCard operations ------------------------------------------------------
    // CKM_RSA_PKCS_KEY_PAIR_GEN and CKM_RSA_X_509; room for fewer than two
    // gives CKR_BUFFER_TOO_SMALL.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    // CKM_RSA_X_509 alone, 512 to 2048 bits.
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // The card has no applications: CKR_FUNCTION_NOT_SUPPORTED.
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response) override;
    // Type 0 nothing; the security officer VERIFY KEY F0 2A of the transport
    // key (3F00 0011 selected first); the others VERIFY C0 20 00 01.
    CK_RV VerifyPin(PinRecord* pin) override;
    // F0 2C 00 01 of the unblocking value and the new PIN.
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    // The new file's id is the path's last; a longer path has its parent
    // selected first.  A DF of size 0 (or 0xFFFFFFFF) takes the free space
    // of the directory; one that exists already is no error.
    CK_RV CreateDF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord* pin,
                   CardPath* path) override;
    // Size 0 the data's length, 0xFFFFFFFF the free space; rounded up to
    // whole 4-byte words; the data written at offset 0.
    CK_RV CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord* pin,
                   CardPath* path) override;
    // A 23-byte PIN file (content), its unblocking value (bytes 13 to 20)
    // the text given or the PIN's first 8 bytes; the PIN record then names
    // the file's PIN (file 0000: PIN 1, 0100: PIN 2) and is verified.
    CK_RV CreateSecurityFile(uint64_t size, const CardSpan* content, const CardAccessList* access,
                             PinRecord* pin, CardPath* path, const char* puk) override;
    // Imports the key (or, with generateOnCard, makes it on the card) as the
    // next record of the key directory of keyPath (ending in 0012).  The
    // key record's keyReference gets the new key's number.
    CK_RV CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                    CardPath* keyPath) override;
    CK_RV DeleteFile(CardPath* path, PinRecord* pin) override;
    // The whole tree below 3F00 but for the protected files.
    CK_RV DeleteAllFiles(PinRecord* soPin) override;
    // The public key of the key number keyPath->reference from the 1012
    // file beside keyPath (which ends in 0012).
    CK_RV ReadPublicKey(CardPath* keyPath, CardKeyRecord* key) override;
    // sizes[0] the private record's length, sizes[1] the public one's, for
    // 512, 768, 1024 and 2048 bits; CKR_ATTRIBUTE_VALUE_INVALID otherwise.
    CK_RV GetKeyFileSizes(uint64_t modulusBits, uint64_t* sizes, uint64_t flags) override;

    // ---- The card's own operations --------------------------------------------
    virtual CK_RV SelectFileId(uint16_t fid);
    // DELETE FILE F0 E4 of the path's last id, its parent selected first;
    // the protected ids are left.
    virtual CK_RV DeletePath(CardPath* path);
    // Everything below the path (by DIRECTORY), then the path itself.
    virtual CK_RV DeleteTree(CardPath* path);
    virtual CK_RV ReadPublicKeyRecord(CardPath* keyPath, CardKeyRecord* key);
    // The records of the 1012 file beside keyPath: their number into *count,
    // the bytes they take (up to the end mark) into *used.  A record that
    // passes the file's end gives CKR_DEVICE_ERROR.
    virtual CK_RV CountKeys(CardPath* keyPath, uint64_t* count, uint64_t* used);
    virtual CK_RV GenerateKeyPair(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                                  CardPath* keyPath);
    // The 16-byte CREATE FILE header; *length the room on entry, 16 on
    // return.
    virtual CK_RV FormatHeader(unsigned type, uint16_t fid, uint64_t size, const CardAccessList* access,
                               uint8_t* header, uint64_t* length);
    virtual void MakeAccessConditions(unsigned type, const CardAccessList* access, uint8_t conditions[3],
                                      uint8_t keyBits[3]);
    // One access condition into the high or low nibble of the access byte
    // (and of the key-bit byte for the security officer's key).
    virtual void SetAccessNibble(uint8_t condition, bool high, uint8_t* access, uint8_t* keyBits);
    // The records above; CKR_FUNCTION_FAILED when a component does not fit
    // the record's length.
    virtual CK_RV MakePrivateKeyRecord(const CardKeyRecord* key, uint8_t number, uint8_t* record,
                                       uint64_t length);
    virtual CK_RV MakePublicKeyRecord(const CardKeyRecord* key, uint8_t number, uint8_t* record,
                                      uint64_t length);

    // DIRECTORY F0 A8 of the selected DF, one entry per answer, while the
    // card answers 9000; an answer too short for an entry gives
    // CKR_DEVICE_ERROR.
    CK_RV ListDirectory(std::vector<EgateEntry>* entries);

    // Set while DeleteAllFiles runs: the key files go too.
    bool deletingAll = false;

protected:
    // GET RESPONSE after 61xx, 6Cxx and 9Fxx.
    uint64_t FileInformationLength(uint16_t sw) override;
    // C0 88 00 <key number> (3 s); a block of 256 bytes in two halves, the
    // first with class 10.
    CK_RV SendRsaBlock(const CardPath* key, const uint8_t* block, uint64_t length, CardSpan* output,
                       uint16_t* sw) override;

private:
    // Selects the parent of a path longer than one id (nothing for one id);
    // the path's length is as it came when it returns.
    CK_RV SelectParentOf(CardPath* path);
    // Checks the path of a new file and selects its parent (a path of more
    // than one id).
    CK_RV SelectNewFileParent(CardPath* path);
    // CREATE FILE of the header in the parent of the path.
    CK_RV CreateFile(unsigned type, uint64_t size, const CardAccessList* access, CardPath* path, uint8_t p1);
    // The 1012 file beside a key path ending in 0012, read whole.
    CK_RV ReadPublicKeyFile(const CardPath* keyPath, std::vector<uint8_t>* content);
};

// The family's ATR table (ended by a row whose masks are null).
extern const CardAtrEntry kEgateAtrs[];

// The mask list "3B951840FF620-0-0-0-;" with its terminating zero;
// without a buffer *size gets its size, a smaller buffer
// CKR_BUFFER_TOO_SMALL.
CK_RV CardEgateGetAtrMasks(char* buffer, uint64_t* size);

std::unique_ptr<CCard> CreateCardEgate(CReader* reader, const uint8_t* atr, uint64_t atrLength);
