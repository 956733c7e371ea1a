// Reports of a token to other programs: the commands of a configuration
// section (as [Report PIN] after a PIN was entered) run with the token's
// card number, its cached PIN and its certificate's values filled in.
//
// The section's entries 1, 2, ... are command templates.  In each,
// environment strings are expanded, "%number%" becomes the card number,
// "%pin%" the PIN the cached-card server holds for that card (empty when
// none), and the certificate placeholders (CDerCert::ExpandTemplates)
// their values.  The template is split into words before anything is
// filled in, so a card's or certificate's text stays inside its word.
//   - A template beginning with "-" is an administration command run in
//     this process; the PIN is substituted there and traced as "********".
//   - A template beginning with "load " names a library function; the
//     external-call rule of the dispatcher refuses it here, since the call
//     would not come from an administrator's command line.
//   - Any other template is a program (a name without "/" is taken from the
//     own module's folder) started with the words as its arguments and
//     waited for up to 60 seconds.  The PIN never goes on its command line,
//     which every local user can read: the word "%pin%" is dropped (and the
//     placeholder cut out of a longer word), and when the template names it
//     the program gets the PIN and a line feed on its standard input (else
//     an empty one).
// Nothing runs without a certificate; a failing command ends only its own
// step.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstdint>

class CConfig;

// Opens the local and global configuration; when the section exists, runs
// it with the card number of the slot (HelperGetSerialNumber, at most 40
// characters; empty for slot 0).
void HelperExternReport(const char* section, CK_SLOT_ID slot, const uint8_t* certificate, uint64_t length);

// Runs the entries of the section of an open view.
void HelperExternReportRunSection(CConfig* config, const char* section, const uint8_t* certificate,
                                  uint64_t length, const char* cardNumber);
