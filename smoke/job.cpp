// Starting an image suspended in its job, and ending the job.
#include "job.h"

namespace smoke {

namespace {

// Guards `current` and `stopped` between the main thread and the thread
// Windows starts for a console event; made before main runs.
struct Lock {
    CRITICAL_SECTION section;
    Lock() { InitializeCriticalSection(&section); }
} job_lock;
CRITICAL_SECTION& lock() { return job_lock.section; }

// Holds the lock for a whole function: no early return or moved call can
// leave a gap in it.
struct Locked {
    Locked() { EnterCriticalSection(&lock()); }
    ~Locked() { LeaveCriticalSection(&lock()); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};
HANDLE current = nullptr;
bool stopped = false;

}  // namespace

HANDLE new_contained_job() {
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        const DWORD error = GetLastError();
        CloseHandle(job);
        SetLastError(error);
        return nullptr;
    }
    return job;
}

Started start_in_job(HANDLE job, const std::wstring& image, const std::wstring& command_line) {
    Started started;
    std::wstring line = command_line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // From before the image exists until it is in its job and known as the
    // current one: a console close never finds it outside its job.
    const Locked locked;
    if (stopped) {
        started.error = ERROR_OPERATION_ABORTED;
        return started;
    }
    // No console, as from the product's service: a Ctrl+C or a console close
    // meant for this program never reaches the image.
    if (!CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &process)) {
        started.error = GetLastError();
        return started;
    }
    started.created = true;
    // In the job before its first instruction: every process it starts is
    // in the job too, and none can leave it.
    if (!AssignProcessToJobObject(job, process.hProcess)) {
        started.error = GetLastError();
        TerminateProcess(process.hProcess, ERROR_TIMEOUT);
        WaitForSingleObject(process.hProcess, 5000);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return started;
    }
    current = job;
    started.process = process.hProcess;
    started.thread = process.hThread;
    started.pid = process.dwProcessId;
    return started;
}

void forget_job(HANDLE job) {
    const Locked locked;
    if (current == job) current = nullptr;
}

DWORD active_processes(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) {
        return ~0u;  // unknown: treated as still running
    }
    return info.ActiveProcesses;
}

std::vector<DWORD> job_processes(HANDLE job) {
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        ULONG_PTR more[63];
    } ids{};
    ids.list.NumberOfAssignedProcesses = 64;
    std::vector<DWORD> pids;
    if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) {
        for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList && i < 64; ++i) {
            pids.push_back(DWORD(ids.list.ProcessIdList[i]));
        }
    }
    return pids;
}

bool end_job(HANDLE job) {
    TerminateJobObject(job, ERROR_TIMEOUT);
    for (int i = 0; i < 100; ++i) {
        if (active_processes(job) == 0) return true;
        Sleep(20);
    }
    return false;
}

void stop_jobs() {
    const Locked locked;
    stopped = true;
    if (current) end_job(current);
}

}  // namespace smoke
