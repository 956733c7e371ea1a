// "-fillpassword": types a password (and a user name) into a dialog of
// another program and confirms it.  The dialog is found by the beginning of
// its window title, first among the top-level windows of the process's
// desktop, then across every window station and desktop that opens; its
// password and user-name edits and its first button are found among its
// child windows, filled, and the button pressed (or Enter sent).
//
// A window whose owner runs as another user, or whose owner cannot be told,
// is passed over: the password goes only to the user's own programs.  The
// password is never traced, only its length.
#pragma once

#include "platform/Ui.h"

#include <cstdint>

// Longest level of child windows searched for the title.
#define FILL_PASSWORD_LEVEL_MAX 4u

// The options "-title", "-password" (both required), "-username", "-loop",
// "-sleep", "-level"; 0, or 5 without a title or password.
int HelperFillPasswordCommand(const char* options);
// Up to attempts searches (1000 for 0), pause milliseconds apart (at least
// 100); always 0.
int HelperAutoFillPassword(uint32_t attempts, uint32_t pause, uint32_t level, const char* title,
                           const char* user, const char* password);

// The pause between attempts; tests put a virtual clock here (null: sleep).
typedef void (*FillPasswordSleep)(uint32_t milliseconds);
void HelperSetFillPasswordSleep(FillPasswordSleep sleep);
