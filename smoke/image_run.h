// One contained run of the image under test: started in a job of its own
// (job.h), waited for, and every process it leaves behind named and ended,
// so that nothing can change the registry after its step was judged.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace smoke {

struct Run {
    bool started = false;
    std::wstring start_error;    // why it could not be started or contained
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
// job holds no process, ending them at `time_limit_ms`.
Run run_contained(const std::wstring& image, const wchar_t* switch_text, DWORD time_limit_ms);

}  // namespace smoke
