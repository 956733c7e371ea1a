/*
 * Runs one blocking token call on its own thread and reports to the dialog through window
 * messages. Start launches Run, Run stores the result and posts the end message, and Wait joins
 * the thread. The two helpers serve the progress display of the same dialog.
 */
#include "dialogs/PinPadWorker.h"

#include "foundation/helper/TempState.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/Thread.h"

CPinPadWorker::~CPinPadWorker()
{
    Wait();
}

void CPinPadWorker::Wait()
{
    if (!m_thread)
        return;
    // The module holds the reader until the person ends the entry on the
    // pad or the pad's own time-out ends it.
    while (!WaitThread(m_thread))
    {
    }
    m_thread = nullptr;
}

bool CPinPadWorker::Start(Call call, void* owner, UiWindow window)
{
    if (m_started || !call)
        return false;
    // Set before the thread starts and never cleared, so a second Start is refused even when the
    // first one failed.
    m_started = true;
    m_call = call;
    m_owner = owner;
    m_window = window;
    m_thread = StartThread(&CPinPadWorker::Run, this);
    if (!m_thread)
        TraceWrite("Dlg - Failed to start the pin pad worker");
    return m_thread != nullptr;
}

uint32_t CPinPadWorker::Run(void* parameter)
{
    CPinPadWorker* worker = static_cast<CPinPadWorker*>(parameter);
    CK_RV rv = CKR_GENERAL_ERROR;
    try
    {
        rv = worker->m_call(worker->m_owner);
    }
    catch (...)
    {
        TraceWrite("Dlg - Exception");
    }
    // Stored before the post, so the result is there when the message arrives; after an exception
    // it is CKR_GENERAL_ERROR.
    worker->m_result.store(rv);
    // A dialog that has ended meanwhile no longer takes messages.
    UiPostMessage(worker->m_window, WM_APP, 0, kPinPadFinished);
    return 0;
}

bool DlgPostPinPadProgress(UiWindow window, uint64_t* last)
{
    int64_t digits = 0;
    if (!HelperGetProgressDigits(&digits))
        return false;
    const uint64_t value = static_cast<uint64_t>(digits);
    if (value == *last)
        return false;
    *last = value;
    // For example 0x0104 posts 4 digits for field 1.
    return UiPostMessage(window, WM_APP, value & 0xFF, static_cast<intptr_t>((value >> 8) & 0xFF));
}

std::string DlgPinPadStars(uint64_t count)
{
    // A count above the limit, such as kPinPadNotStarted, gives no stars.
    return std::string(count <= kPinPadMaxDigits ? count : 0, '*');
}
