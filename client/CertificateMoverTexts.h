// The label and key-id texts the console token tool shows for a token's
// objects.
#pragma once

#include <cstddef>

// Cuts the trailing blanks of the label in place; with cutGroup, a label
// that then ends in ')' also loses the group from its last '(' and the
// blanks before it (a label that is only such a group becomes empty, and a
// ')' without any '(' stays).  True when the label is not empty.
bool CertificateMoverTrimLabel(char* label, bool cutGroup);

// The id as text in buffer (of at most 256 bytes used): the bytes between
// single quotes when there are two or more and all are printable (0x20 to
// 0x7F), else upper-case hexadecimal; empty when the text would not fit.
// True when the text is not empty.
bool CertificateMoverFormatId(const unsigned char* id, size_t length, char* buffer, size_t size);
