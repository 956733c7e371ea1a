// Shows the product's yes/no question box and exits with its answer.
//
//   question_box [TEXT]
//
// The text defaults to a question that ends in a web address.  The box is
// the system's own information-link box on whichever dialog backend the
// process finds (GTK 3 on a display, headless with UVN_UI=headless).  It
// prints the backend's name ("backend gtk") before the box opens, and exits
// with 6 for Yes, 7 for No, 2 when the box was closed or could not be
// shown.
#include "dialogs/MessageBox.h"
#include "platform/UiDialog.h"

#include <cstdio>

int main(int argc, char** argv)
{
    const char* text =
        argc > 1 ? argv[1]
                 : "Do you want to continue with the update?\n\nDetails: https://www.example.com/update";
    if (!UiDialogsAvailable())
    {
        std::fprintf(stderr, "question_box: no dialog backend (no display, no uvngtk.so)\n");
        return 2;
    }
    std::printf("backend %s\n", UiDialogBackendName());
    std::fflush(stdout);
    return MessageBoxQuestion(text);
}
