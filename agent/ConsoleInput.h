// The console of the token tool ("-command"): prompts, answers typed one
// character at a time without the terminal's echo, and wrapped texts.
//
// On a terminal the input runs in the terminal's raw mode (no echo, no
// line editing, Ctrl-C a character), which is restored when the input ends
// and on SIGINT, SIGTERM, SIGHUP and SIGQUIT before the signal does what it
// would have done.  Input that is not a terminal (a script, a pipe) is read
// as lines: an answer ends at its line feed, carriage returns are ignored,
// and the part of a line past an answer's room is dropped, so that it is
// not taken for the next answer.  The end of the input before any character
// counts as a cancel, so a script that runs out of answers ends the tool.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Where the console reads and writes; tests point it at a pseudo-terminal.
// Defaults: standard input, standard output and standard error.  A negative
// descriptor or a null stream restores its default.
void CommandSetConsole(int input, FILE* output, FILE* error);

// Writes to the console's output (or its error stream).
void CommandPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CommandPrintToError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints " prompt " and reads an answer into buffer, at most size - 1
// characters: Enter (CR or LF on a terminal, LF otherwise) or the end of
// the input ends it; Backspace and DEL remove the last character (echoed
// as backspace, blank, backspace); Ctrl-C sets *cancel and ends it; the
// characters 0x21 to 0x7E are kept and echoed (as '*' when secret), all
// others ignored.  Ends with a line feed; the answer's length.
size_t CommandReadLine(const char* prompt, bool secret, char* buffer, size_t size, bool* cancel);

// Asks "Select:" until the answer begins with a digit and is at most
// largest (1 digit allowed below 10, 2 below 100, else 3).  The number, or
// -1 when cancelled.
int CommandSelectNumber(int largest, bool* cancel);

// The text (at most 255 characters) with a line feed and indent blanks
// after every (70 - indent) characters while what remains, with the indent,
// is longer than 70 characters and the result stays within 255.
std::string CommandWrapText(const char* text, size_t indent);

// The descriptor the console reads from (standard input by default).
int CommandConsoleInput();
// The stream the console writes to (standard output by default).
FILE* CommandConsoleOutput();
