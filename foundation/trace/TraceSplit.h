// The split of a trace file per process or per process and thread, the
// offline tool behind the administration options "-tracesplit " and
// "-tracesplit thread ".
#pragma once

// Appends each line of the trace file to "<path without extension>_<pid>.txt"
// or, by thread, "<...>_<pid>_<tid>.txt" (pid as at least 4 decimal digits,
// tid as at least 4 hex digits), as "[pid:tid] hh.mm.ss.mmm message".  The
// extension is cut at the first dot after the last "/" or "\"; a path
// without either keeps it.  The file that receives the first line is
// replaced; the others are appended to.
void TraceSplitByThread(const char* path, bool byThread);
