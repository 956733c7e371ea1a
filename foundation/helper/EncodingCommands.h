// The file-conversion commands of the administration entry point: a file is
// replaced by its Base64 or hex form or decoded back, or an HTML dialog gets
// its stylesheets, scripts or images inlined.
//
// Results are 0 on success or a Windows error code: the error of reading or
// writing the file (2 not found, 5 access denied, 30 read fault, 29 write
// fault), 13 when a file to decode holds no Base64 or hex data, 87 for an
// unknown command or a missing path.  A file that cannot be read, is empty or
// does not decode is left as it is.
#pragma once

#include <cstdint>

// Runs one command given as the text after the dispatcher's own option:
//   "-base64 encode <path>"   "-base64 decode <path>"
//   "-hex encode <path>"      "-hex decode <path>"
//   "-html compact <path>"    "-html images <path>"
// The path is the rest of the text (one pair of enclosing double quotes is
// removed).
uint32_t EncodingCommand(const char* text);

// Replaces the file by its Base64 text (one line), or by the bytes decoded
// from its Base64 text.
uint32_t Base64File(const char* path, bool encode);

// Replaces the file by its upper-case hex text, or by the bytes decoded from
// its hex text.
uint32_t HexFile(const char* path, bool encode);

// Inlines the linked stylesheets, then the linked scripts of the HTML file.
uint32_t HtmlCompactFile(const char* path);

// Inlines the images of the HTML file's image list as Base64 variables.
uint32_t HtmlImagesFile(const char* path);
