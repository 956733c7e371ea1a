// Choosing one certificate among those that pass a selection filter: the
// certificates on the tokens and, with the stores flag, those of the user's
// certificate stores.  One candidate is taken without asking; otherwise the
// person chooses in the selection dialog (CDlgSelectCert, or
// CDlgSelectCertEx with the card picture when [Dialog] Advanced is set).
// A process that may not show windows runs the dialog in a helper process
// ("-getcert") and gets the choice back in an exchange file of the user's
// low folder.  The "-selectcert" command writes the choice to a file.
//
// The filter: a key-usage mask (a certificate passes when it has no
// keyUsage or shares a bit with the mask; 0 and 255 pass any), issuer and
// subject rule texts (CDerCert::MatchRules; empty: none), and an
// authority-key-id text (when not empty, a certificate passes only when
// the upper-case hex of its authority key identifier occurs in the text,
// in any letter case, so the text may list several).  Never offered:
// the older of two duplicates, CA certificates, self-issued certificates
// and certificates outside their validity period.
//
// Records returned are new CCertificate records owned by the caller
// (CertificateFree).  Trace lines use "DlgSelectCert" and "DlgGetCert".
#pragma once

#include "platform/UiDialog.h"

#include <cstddef>
#include <cstdint>
#include <string>

class CCertificate;

// Candidates of the automatic choice and of the command-line variants.
#define DLG_SELECT_CERT_AUTOMATIC_ROOM 64u
// The helper process's time-out in seconds.
#define DLG_SELECT_CERT_HELPER_TIMEOUT 60u

// Collects the certificates that pass the filter into the list (capacity
// entries; entries already there stay, the same encoding is not added
// twice), then frees and removes those never offered (see above), keeping
// the order of the rest.  The number of entries left, at the front.
size_t DlgSelectCertFilter(CCertificate** list, size_t capacity, uint8_t usage, const char* issuer,
                           const char* authorityKeyId, const char* subject, bool stores);

// One candidate: it, without a window.  Several: the dialog when this
// process may show one, else the helper process.  Null when nothing was
// chosen.
CCertificate* DlgSelectCertificate(UiWindow parent, const char* issuer, const char* authorityKeyId,
                                   const char* subject, uint8_t usage, bool stores, size_t capacity);

// The dialog itself (capacity 0: 16 candidates are looked at first, else
// capacity + 1); null when there is no candidate or nothing was chosen.
// autoCancel: seconds after which the dialog cancels itself (0: never).
CCertificate* DlgSelectCert(UiWindow parent, const char* issuer, const char* authorityKeyId,
                            const char* subject, uint8_t usage, bool stores, uint32_t autoCancel,
                            size_t capacity);

// The selection in a helper process: "-getcert -store <file> -param <filter>"
// of the launcher program; the chosen certificate read back from the file.
CCertificate* DlgSelectCertFromNewProcess(const char* issuer, const char* authorityKeyId, const char* subject,
                                          uint8_t usage, bool stores);

// The "-getcert" command of the helper process: options -timeout (seconds
// until the dialog cancels itself), -config (the requester's local
// configuration), -param (the filter) and -store (the file that receives
// the chosen certificate's DER).  Always 0.
int DlgGetCert(UiWindow parent, const char* commandLine);

// The "-selectcert" command: options -path (output file), -authId,
// -issuer, -subject, -usage (default 255), -count (capacity, default 0),
// -credui and -base64 (the file gets the Base64 text, one line, instead of
// the DER bytes).  0 when the chosen certificate was written, else -1 (an
// old file of the path is then deleted).
int DlgSelectCertCommand(UiWindow parent, const char* commandLine);

// The selection of the system's certificate chooser.  There is none on
// this platform: one candidate is taken, several go to the own dialog.
CCertificate* DlgSelectCertCryptUI(UiWindow parent, const char* issuer, const char* authorityKeyId,
                                   const char* subject, uint8_t usage, size_t capacity);

// ---- The filter as the helper process gets it -----------------------------------------

struct DlgSelectCertParameters
{
    uint8_t usage = 0xFF;
    bool stores = false;
    std::string issuer;
    std::string subject;
    std::string authorityKeyId;
};

// "usage;stores;issuer;subject;authorityKeyId" with the usage and the
// stores flag as decimal numbers and the three texts percent-encoded
// (every byte but 0-9, A-Z, a-z and '_' as '%' and two upper-case hex
// digits), all in Base64: the value of -param.
std::string DlgSelectCertEncodeParameters(uint8_t usage, bool stores, const char* issuer, const char* subject,
                                          const char* authorityKeyId);
// The filter of a -param value; false for a text that does not decode to
// five fields.  The stores flag is set unless its field begins with '0'.
bool DlgSelectCertDecodeParameters(const char* base64, DlgSelectCertParameters& parameters);

// The exchange file of a helper process: the low folder + "~" + prefix +
// eight upper-case hex digits of 32 random bits + ".cer"; empty when there
// is no low folder.
std::string DlgSelectCertStoreFileName();
