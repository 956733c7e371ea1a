// What the PIN dialog shows about the certificate whose key the PIN opens:
// the heading and second line made from the templates of [Dialog
// Presentation] (Title, SubTitle), and the picture its Image list names.
//
// A template is text with words between two "%" that are replaced by values
// of the certificate, the token label or the environment; see
// DlgExpandCertificateText for the words.  Texts are UTF-8, which is the
// ANSI code page of this platform.
#pragma once

#include <cstddef>

class CConfig;
class CCertificate;

// Room of the heading and the second line, and of the picture's path.
constexpr size_t kDlgPresentationTextSize = 256;
constexpr size_t kDlgPresentationImageSize = 260;
// Seconds per day of %expire.days%: one second more than a day has, as the
// dialog has always counted, so that exactly 100 days left show as 99.
// Configured subtitles were written against that count; it stays.
constexpr unsigned kDlgSecondsPerExpiryDay = 86401;

// Replaces every word of the text, in place (size bytes), compared without
// letter case:
//   %subject.KEY%, %issuer.KEY%  an attribute of the subject or issuer name
//                                (KEY a short name such as CN or O, or a
//                                dotted OID); empty when missing
//   %keyusage%                   the first key-usage byte, two upper-case
//                                hex digits; empty without key usage
//   %expire%                     the expiry date as a local date text
//   %expire.days%                the days left until expiry (seconds left /
//                                kDlgSecondsPerExpiryDay); empty when the
//                                expiry time cannot be read
//   %upn%, %username%, %domain%  the user principal name (else nothing),
//                                its part before "@" (the whole name when it
//                                has none) and its part after "@"
//   %cardlabel%                  the label
//   %space%                      one blank
//   %NAME%                       the environment variable NAME when it is
//                                set
// Without a certificate every certificate word is empty.  A word that
// expands to itself (an unset variable, "%%") stays as written; the scan
// goes on after each word and never reads a value it inserted, so a value
// that holds "%" (a name attribute, a variable) is shown as it is.  Then
// "()" and "[]" are removed, ",," and ", ," become ",", and blanks and
// commas are cut at both ends.
// True when the result is not empty.  A result that does not fit in size
// bytes empties the text (false).
bool DlgExpandCertificateText(CCertificate* certificate, const char* label, char* text, size_t size);

// The picture of the first template of the ";"-list whose expansion is a key
// of [Dialog Presentation] (in the configuration given) whose value names an
// existing file: the value without a leading "file:///" (any case),
// expanded again as a template, then as a path (HelperExpandPath).  True
// and the path in out (size bytes); false and out empty when none.
bool DlgFindPresentationImage(CConfig* config, CCertificate* certificate, const char* label,
                              const char* images, char* out, size_t size);

// The heading, second line and picture of the PIN dialog from [Dialog
// Presentation] of the global configuration.  When Title, SubTitle and
// Image all exist, each of Title and SubTitle is a ";"-list of templates of
// which the first that expands to a non-empty text shorter than
// kDlgPresentationTextSize is taken (none: empty), and the picture is
// DlgFindPresentationImage of the Image list; when only Title (and
// SubTitle) exist, their texts are taken as written.  Then an empty heading
// becomes the label, and a second line equal to the heading becomes empty.
// The outputs hold kDlgPresentationTextSize, kDlgPresentationTextSize and
// kDlgPresentationImageSize bytes.
void DlgReadPresentation(CCertificate* certificate, const char* label, char* title, char* subtitle,
                         char* image);

// The heading and second line of a PIN asked for a page (origin not empty):
// the page's origin takes the second line, and a heading that fell back to
// the label names the certificate's holder (the subject's common name)
// instead, so that the person sees who asks and for whose key.  The
// outputs hold kDlgPresentationTextSize bytes; nothing changes without an
// origin.
void DlgPresentPageOrigin(CCertificate* certificate, const char* label, const char* origin, char* title,
                          char* subtitle);
