// The job that owns a step's image: the image is created suspended, put in
// a job object that ends every process in it when its last handle closes,
// and only then let run; the job is ended and waited for when the step is
// over. The job of the step that runs is known here, so that the console
// handler can end it without knowing who started it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace smoke {

// A job whose processes all end when its last handle is closed (this
// program ending in any way closes it), with no breakaway allowed. Null on
// failure, with GetLastError() set.
HANDLE new_contained_job();

struct Started {
    HANDLE process = nullptr;
    HANDLE thread = nullptr;
    DWORD pid = 0;
    DWORD error = ERROR_SUCCESS;  // why it is not started
    bool created = false;         // CreateProcessW succeeded (error then says why it is not in the job)
};

// Creates `image` with `command_line` suspended and without a console, puts
// it in `job` and makes `job` the current step's job, all under one lock that
// stop_jobs() also takes: a console close never finds an image outside its
// job. The image has not run a single instruction when this returns; the
// caller resumes it. When it could not be put in the job it is ended.
// After stop_jobs() nothing is started (ERROR_OPERATION_ABORTED).
Started start_in_job(HANDLE job, const std::wstring& image, const std::wstring& command_line);

// The step is over: `job` is no longer the current one.
void forget_job(HANDLE job);

// Processes in the job now, and the ids of (up to 64 of) them.
DWORD active_processes(HANDLE job);
std::vector<DWORD> job_processes(HANDLE job);

// Ends every process of the job and waits (a short while) until none is left.
bool end_job(HANDLE job);

// For the console handler: ends the current step's job and starts no other.
void stop_jobs();

}  // namespace smoke
