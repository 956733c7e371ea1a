// Reading options from command lines, masking the secrets in them before a
// command line is traced, and joining argument words into a command line
// that reads back word by word.
//
// A command line is words separated by blanks (spaces or tabs).  A word
// that begins with a double quote is quoted: its text runs to the closing
// quote, and in it a run of backslashes counts only before a quote: 2n
// backslashes and a quote give n backslashes and close the text, 2n + 1
// backslashes and a quote give n backslashes and a quote of the text;
// other backslashes are themselves.  A quoted text without its closing
// quote runs to the end of the line; characters after the closing quote up
// to the next blank belong to the word but not to its text.  Any other word
// is its characters as they stand, quotes and backslashes included.
//
// An option is an unquoted word of one or two hyphens and its name
// ("-pin", "--pin"); its value is the next word, unless that word is
// unquoted and begins with "-" (then it is the next option).  The reader
// and the mask walk the same words, so a text the reader takes as the value
// of a secret option is the text the mask hides, and a quoted text (such as
// a label holding "-pin x") is never taken for options.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Looks for option (for example "-pin") in the command line: a word that is
// the option, or the option with one more leading hyphen ("--pin").  Returns
// 1 when present, 0 otherwise (also for a null line or option).  With a
// buffer, the value of the first such word is copied, at most size - 1
// characters: a quoted value without its quotes (blanks kept), else the next
// word; an option without a value (at the end, or followed by the next
// option) gives an empty text.
int HelperGetOption(const char* commandLine, const char* option, char* buffer, size_t size);

// A copy of the command line in UTF-8 with the value of every option word
// that begins with one or two hyphens and pin, sopin, puk, pwd, password,
// oldpin or newpin (any letter case, and the word may go on, so -pinpad and
// -pin1 count too) replaced by one "*" per character: a quoted value between
// its quotes (the quotes stay), else the whole next word; in a line that
// begins with "-decrypt " also the value of its option -p.  The length of
// the line is kept.  Null for a null line or when memory runs out.  The copy
// is allocated with malloc; the caller releases it with free().
char* HelperMaskSecrets(const char* commandLine);

// The texts of the words of a command line, as the reader takes them.
std::vector<std::string> HelperCommandLineWords(const char* commandLine);

// Joins words with blanks into a command line whose words read back as the
// same texts: a word that is empty or holds a blank, a tab or a quote is
// quoted, its quotes and the backslashes before them escaped; any other word
// stands as it is (a word that begins with "-" stays an option).
std::string HelperJoinCommandLineWords(const std::vector<std::string>& words);
