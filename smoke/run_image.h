// Starting the image under test: first a look at its file, then each run in
// a job object that owns every process the image starts, so that nothing it
// leaves behind can change the registry after its step was judged.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace smoke {

// Empty when `path` is a 32-bit x86 Windows executable (PE32, machine i386,
// not a DLL), the only kind the product ships; otherwise what it is instead.
std::wstring not_a_32bit_executable(const std::wstring& path);

struct Run {
    bool started = false;
    std::wstring start_error;    // why CreateProcessW or the job failed
    bool exited = false;         // the image's own process ended within the time limit
    DWORD exit_code = 0;
    // Processes of the image still running after it ended ("name (pid N)"),
    // whether they ended by themselves later or had to be ended.
    std::vector<std::wstring> left_behind;
    std::vector<std::wstring> ended;  // those that had to be ended at the time limit
    bool job_empty = false;           // no process of the image is left
};

// Starts `image` as the product does (its path as the application name, a
// command line of the quoted path and the switch), suspended in a job that
// ends all its processes when closed, then lets it run and waits until the
// job holds no process, ending them at `time_limit_ms`. The guard knows the
// job while it runs, so a console close can end it too.
Run run_image(const std::wstring& image, const wchar_t* switch_text, DWORD time_limit_ms);

// Ends every process of the job and waits (a short while) until none is left.
bool end_job(HANDLE job);

}  // namespace smoke
