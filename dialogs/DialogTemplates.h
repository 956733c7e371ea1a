// The dialog templates of the main library: generated data compiled into
// it, the counterpart of its dialog resources.  Components that carry only
// some dialogs find the others here: the main library exports the table
// (kDlgTemplatesExport), and CDlg::DoModal looks it up by name.
#pragma once

#include "platform/UiDialog.h"

// The main library's templates.
const UiTemplateTable* DlgMainTemplates();

extern "C" typedef const UiTemplateTable* (*DlgTemplatesFunction)();
inline constexpr char kDlgTemplatesExport[] = "UvnDialogTemplates";
