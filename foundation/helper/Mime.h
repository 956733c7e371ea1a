// One MIME part, as mail attachments and signed messages carry it: building
// a part from bytes, reading the bytes (and the file name) back, and reading
// a parameter of a header.
//
// New results are malloc blocks that the caller releases with free().
#pragma once

#include <cstddef>
#include <cstdint>

// Builds a part, each header line ending in CR LF:
//   MIME-Version: 1.0
//   Content-Type: <type>;
//   <TAB>name="<file name>"                 (with a file name)
//   Content-Transfer-Encoding: <encoding>
//   Content-Disposition: attachment;        (with a file name)
//   <TAB>filename="<file name>"
// then an empty line, the body and CR LF.  "base64" (any case) gives the
// body as Base64 lines of 64 characters; "7bit" and "8bit" take the bytes as
// they are; any other encoding gives no part (0 and null).
// The file name is written as a quoted string: '"' and '\' are escaped with
// '\', and CR and LF are dropped, so no name can end the header line or add
// lines of its own.  The length, or 0 and null on failure.
int64_t MimeEncodePart(const char* contentType, const char* transferEncoding, const char* fileName,
                       const void* bytes, size_t count, char** out);

// The same with the transfer encoding "base64".
int64_t MimeEncodePart(const char* contentType, const char* fileName, const void* bytes, size_t count,
                       char** out);

// Reads one part of the given length.  Its header ends at the first
// CR LF CR LF, which must lie before the last four bytes.  With fileName, the
// header's "filename=" parameter goes to a new text there (null without
// one).  Only the transfer encoding "base64" (any case) is decoded, from the
// body into out of size bytes (which may be the part's own buffer).  The
// decoded count; 0 (and no file name) when nothing was decoded.
int64_t MimeDecodePart(const char* text, size_t length, char** fileName, void* out, size_t size);

// The value of a parameter (for example "filename=" or
// "Content-Transfer-Encoding:") in header text.  The parameter is found as a
// word of its own, outside quoted strings and without regard to letter case;
// after it one blank is skipped; a value in double quotes runs to the closing
// quote ('\' escapes the next character), any other up to ';', CR or LF.  The length in a new text in *out; 0
// and null when the parameter is absent or its value empty.
int64_t MimeGetHeaderValue(const char* header, const char* parameter, char** out);
