// Helpers that only the PKCS#11 module carries: the character-class policy
// of PINs, token labels replaced by language strings, the report program
// started on card and login failures, AES for the card drivers, the time
// texts of the card cache, the logon-program check, and a few system
// wrappers (error text, resource bytes, wide formatting, the TPM virtual
// smart card manager).  Trace lines begin "Helper - " or, for the cipher,
// "Card - ".
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include "foundation/helper/TimeText.h"
#include "foundation/util/HResult.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// ---- PIN character policy ---------------------------------------------------

// A policy is one byte per character class, from the most significant byte
// down: digits, lower-case letters, upper-case letters, special characters.
// In each byte the high nibble is the minimum count and the low nibble the
// maximum count; 15 means no limit.  Special characters are all characters
// above the blank that are no digit or letter (a character of several UTF-8
// bytes counts once); blanks and control characters count in no class.
#define PIN_POLICY_NO_LIMIT 0xFFFFFFFFu

// 0, or CKR_PIN_INVALID when a class count lies outside its bounds.  Every
// class is checked and each violation traced with the count (the PIN's
// characters are never traced).
CK_RV HelperCheckPinCharacters(const char* pin, size_t length, uint32_t policy);

// ---- Labels -------------------------------------------------------------------

// Replaces a blank-padded or NUL-terminated label field (fieldLength bytes)
// by the language string of the same name, when there is one: the text is
// cut to the field at a character boundary, then padded with blanks when the
// label was blank-padded or filled the field, else NUL-terminated.  Without a
// language string the field stays as it is.
void HelperConvertLabel(char* label, size_t fieldLength);

// The length of the longest start of text (length bytes) that holds at
// most maximum bytes and does not end inside a UTF-8 sequence.
size_t HelperUtf8CutLength(const char* text, size_t length, size_t maximum);

// ---- Report program -----------------------------------------------------------

// The report program's arguments: "-report", "-result", the result in
// decimal, "-app", the file name of the calling program (after the last "/"
// of its path), "-slot", the slot id; then "-info" and the information text
// as one argument when a text is given; then the words of the extra text
// (split as a command line: blanks separate, double quotes group).  Every
// value stays the argument it was meant to be whatever characters it holds;
// no shell ever sees them.  False (nothing to start) when the application
// path has no "/".
bool HelperStartReportArguments(const char* applicationPath, CK_SLOT_ID slotId, CK_RV result,
                                const char* info, const char* extra, std::vector<std::string>& arguments);

// Starts the report program (the launcher, named by the product prefix, in
// this module's folder) with those arguments for the given calling program,
// without waiting for it.  True when it was started; a failure to start is
// traced.
bool HelperStartReportFor(const char* applicationPath, CK_SLOT_ID slotId, CK_RV result, const char* info,
                          const char* extra);
// The same for the calling program of this process.
bool HelperStartReport(CK_SLOT_ID slotId, CK_RV result, const char* info, const char* extra);

// ---- AES ------------------------------------------------------------------------

// Enciphers or deciphers length bytes in place with AES under a 16-, 24- or
// 32-byte key.  Without chain every block is processed on its own (ECB).
// With chain, CBC: the chaining starts from the 16 bytes at iv, or from zero
// bytes when iv is null, and iv is updated to the last cipher block, so that
// a following call continues the chain.  0, or CKR_DEVICE_ERROR (0x30) with a
// trace when the length is not a multiple of 16 or the key length is wrong.
// The same argument order as the triple-DES helper.
CK_RV HelperAesCrypt(uint8_t* data, size_t length, const uint8_t* key, size_t keyLength, bool encrypt,
                     bool chain, uint8_t* iv);

// ---- Times ------------------------------------------------------------------------

// HelperParseTime14: foundation/helper/TimeText.h.
// The current time (seconds since 1970), also stored through out when given.
time_t HelperTime(time_t* out);
// "YYYY-MM-DD hh:mm:ss" of the time in local time when the time is at least
// 1; else an empty text (also when the buffer is too small, false then).
// True when a date was written.  Needs 20 bytes.
bool HelperFormatDateTime(time_t time, char* buffer, size_t size);

// ---- Programs ---------------------------------------------------------------------

// True when [NetControl] LogonApplications of the global configuration is
// not empty and the calling program's file name begins with one of its
// ";"-separated items.
bool HelperIsLogonApplication();

// ---- System wrappers --------------------------------------------------------------

// The text of the thread's last error (0 taken as 0x80090020) in a
// per-thread buffer; the last error is set to that code again.
const char* FormatSystemError();

// The bytes of a resource of the own module (module null) by type, id and
// language, without a copy; they stay valid while the module is loaded.
// Modules here carry their bitmaps as compiled-in data, so the bitmap type
// is found (the pixel words); other types and other modules are not.  True
// with a non-empty resource.
bool LoadResourceData(const char* module, unsigned type, unsigned id, unsigned language, const void** data,
                      size_t* size);

// Formats wide text (UTF-16) into buffer of size characters, at most
// size - 1 of them and a terminator.  The format is printf's with "%s" and
// "%c" taking wide (char16_t) texts and characters, as the system's wide
// formatting does; "%hs" takes an 8-bit UTF-8 text.  0; E_INVALIDARG for a
// size of 0 or above 0x7FFFFFFF or a null buffer or format; 0x8007007A when
// the text was cut to fit (the buffer holds the cut text).
HRESULT StringFormatW(char16_t* buffer, size_t size, const char16_t* format, ...);
HRESULT StringFormatWArgs(char16_t* buffer, size_t size, const char16_t* format, va_list arguments);

// Creates the TPM virtual smart card manager with administrator rights.
// That manager is a COM server of Windows; this system has neither it nor
// an elevation moniker, so the result is always REGDB_E_CLASSNOTREG (traced)
// and *instance is null.
HRESULT CreateElevatedInstance(void** instance);
// Tests only: a factory that stands for the elevated manager (null
// restores the answer above).
typedef HRESULT (*ElevatedInstanceFactory)(void** instance);
void SetElevatedInstanceFactory(ElevatedInstanceFactory factory);
