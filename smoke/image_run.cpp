// A contained run of the image: waiting for its job to empty, and naming
// what it left behind.
#include "image_run.h"

#include "job.h"
#include "report.h"

namespace smoke {

namespace {

// Falls back to the word "process" when the process has already ended or may not be opened; the
// pid is given either way.
std::wstring process_name(DWORD pid) {
    std::wstring name = L"process";
    if (const HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
        wchar_t path[MAX_PATH];
        DWORD size = MAX_PATH;
        if (QueryFullProcessImageNameW(p, 0, path, &size)) name = path;
        CloseHandle(p);
    }
    return name + L" (pid " + std::to_wstring(pid) + L")";
}

// `seen` lasts across polls, so a process is named once, at its first sighting, while it can
// probably still be opened.
void add_once(std::vector<std::wstring>& names, std::vector<DWORD>& seen, DWORD pid) {
    for (DWORD s : seen) {
        if (s == pid) return;
    }
    seen.push_back(pid);
    names.push_back(process_name(pid));
}

}  // namespace

Run run_contained(const std::wstring& image, const wchar_t* switch_text, DWORD time_limit_ms) {
    Run run;
    const HANDLE job = new_contained_job();
    if (!job) {
        run.start_error = L"no job object to contain it (" + system_message(GetLastError()) + L")";
        return run;
    }
    // The quotes keep a path with spaces as one program name, so the switch starts the command
    // tail.
    std::wstring line = L"\"" + image + L"\"";
    if (*switch_text) line += std::wstring(L" ") + switch_text;
    const Started process = start_in_job(job, image, line);
    if (!process.process) {
        run.start_error = (process.created ? L"it could not be put in a job (" : L"it could not be started (") +
                          system_message(process.error) + L")";
        // No forget_job() here: start_in_job() makes the job current only when it succeeds.
        CloseHandle(job);
        return run;
    }
    run.started = true;
    // One limit covers both waits: with 10000 ms, an image that exits after 3000 leaves its child
    // processes about 7000.
    const ULONGLONG deadline = GetTickCount64() + time_limit_ms;
    ResumeThread(process.thread);
    run.exited = WaitForSingleObject(process.process, time_limit_ms) == WAIT_OBJECT_0;
    if (run.exited) GetExitCodeProcess(process.process, &run.exit_code);

    // Starting with the image's own pid keeps it out of left_behind.
    std::vector<DWORD> seen{process.pid};
    for (;;) {
        // A failed query returns ~0u, so an unknown count is never taken for an empty job.
        if (active_processes(job) == 0) {
            run.job_empty = true;
            break;
        }
        for (DWORD pid : job_processes(job)) add_once(run.left_behind, seen, pid);
        if (GetTickCount64() >= deadline) break;
        Sleep(20);
    }
    if (!run.job_empty) {
        // Names are collected before end_job(), since an ended process may no longer be there to
        // ask.
        if (!run.exited) run.ended.push_back(process_name(process.pid));
        for (DWORD pid : job_processes(job)) {
            if (pid != process.pid) run.ended.push_back(process_name(pid));
        }
        run.job_empty = end_job(job);
    }
    CloseHandle(process.thread);
    CloseHandle(process.process);
    // Must come before the job handle is closed: until then stop_jobs(), on the console handler's
    // thread, may still use it.
    forget_job(job);
    CloseHandle(job);
    return run;
}

}  // namespace smoke
