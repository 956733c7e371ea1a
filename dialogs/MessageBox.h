// Every message the system shows to the user: notices, warnings and yes/no
// questions.  MessageBoxShow prepares the text (line breaks, the support
// link), shows the HTML notice when HTML pages are configured, else the
// own information-link box, else the system message box.
#pragma once

#include "pkcs11/types/Pkcs11Base.h"
#include "platform/UiDialog.h"

#include <cstdint>
#include <string>

// Texts shorter than this are prepared; longer ones are shown as they are.
#define MESSAGE_BOX_PREPARED_LIMIT 256
// A link is appended only when text, "\n\n" and link fit this.
#define MESSAGE_BOX_LINK_LIMIT 255

// Shows the text: the button pressed, 1 OK, 2 cancel, 6 yes, 7 no; 2 when
// nothing could be shown.  type: the MB_* buttons and icon; addLink appends
// the configured support link.
int MessageBoxShow(UiWindow parent, const char* text, const char* caption, uint32_t type, bool addLink);
// A warning of a string, captioned "Error", with the error link.
int MessageBoxWarning(UiWindow parent, uint32_t stringId);
// A yes/no question without owner: 6 yes, 7 no.
int MessageBoxQuestion(const char* text);
// A notice, captioned "Message".
int MessageBoxInformation(UiWindow parent, const char* text, bool addLink);
// A notice of a string; the help texts (2300-2399) get the help link.
int MessageBoxInformationId(UiWindow parent, uint32_t stringId);
// The string that explains a PKCS#11 result to the user.
uint32_t MessageBoxErrorTextId(CK_RV rv);

// The text as MessageBoxShow shows it: a newline next to no other newline
// becomes a blank (a pair is a paragraph break); with addLink the link of
// the type is appended after "\n\n" when it fits.  Texts of 256 characters
// or more stay as they are.
std::string MessageBoxPrepareText(const char* text, uint32_t type, bool addLink);
// The configured link of a type: [Links] Help (else Support) for a notice,
// [Links] Error for errors and warnings, none for the others or when the
// process runs as the system account.
std::string MessageBoxLinkOfType(uint32_t type);

// True when the process runs as the system account: a user named SYSTEM, or
// the administrator (uid 0), who must not open what a message text names.
bool DlgRunsAsSystemAccount();
// Replaces that check (tests); null restores it.
void DlgSetSystemAccountCheck(bool (*check)());
