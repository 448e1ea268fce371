// The image check and the contained runs of the image.
#include "run_image.h"

#include <cwchar>

#include "guard.h"
#include "report.h"

namespace smoke {

namespace {

// Checks whether a path names a 32-bit x86 executable, and runs an image inside a job under one
// time limit. The check reads the headers piece by piece and returns the first reason for refusal.
// run_image creates the process suspended, puts it in the job, resumes it, then polls until the
// job is empty or the time is up, when end_job ends what remains. It does not call the check
// itself. File closes the check's handle on every return path.
struct File {
    HANDLE h;
    ~File() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// A short read counts as a failure, so a truncated file never passes with a partly filled header.
bool read_at(HANDLE file, DWORD offset, void* buffer, DWORD size) {
    LARGE_INTEGER at{};
    at.QuadPart = offset;
    DWORD got = 0;
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ReadFile(file, buffer, size, &got, nullptr) &&
           got == size;
}

std::wstring hex(DWORD v, int digits) {
    wchar_t text[16];
    swprintf(text, 16, L"0x%0*lx", digits, static_cast<unsigned long>(v));
    return text;
}

std::wstring machine_name(WORD machine) {
    switch (machine) {
    case 0x8664: return L"a 64-bit x64 image";
    case 0xAA64: return L"an ARM64 image";
    case 0x01C4: return L"an ARM (Thumb-2) image";
    case 0x0200: return L"an Itanium image";
    default: return L"an image for machine " + hex(machine, 4);
    }
}

// The path can be had only while the process can be opened; otherwise the result is just "process
// (pid 123)".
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

// The ids of the job's processes now, up to a fair number.
std::vector<DWORD> job_processes(HANDLE job) {
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        // The list type has room for one id; these 63 make it 64, the number used below.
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

// Callers compare the result with zero, so a failed query never passes for an empty job.
DWORD active_processes(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) {
        return ~0u;  // unknown: treated as still running
    }
    return info.ActiveProcesses;
}

// Polling meets the same process many times; seen keeps it to one entry, named at first sight.
void add_once(std::vector<std::wstring>& names, std::vector<DWORD>& seen, DWORD pid) {
    for (DWORD s : seen) {
        if (s == pid) return;
    }
    seen.push_back(pid);
    names.push_back(process_name(pid));
}

}  // namespace

// An empty string means every test passed.
std::wstring not_a_32bit_executable(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return L"there is no file at that path";
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return L"that is a folder, not an image";
    File file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) return L"the file cannot be read (" + system_message(GetLastError()) + L")";

    IMAGE_DOS_HEADER dos{};
    if (!read_at(file.h, 0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) {
        return L"it is not a Windows image (no MZ header)";
    }
    DWORD signature = 0;
    IMAGE_FILE_HEADER header{};
    WORD magic = 0;
    // Later reads are relative to this offset. With 0x80, the file header is at 0x84 and, 20 bytes
    // on, the optional header's magic at 0x98.
    const DWORD at = DWORD(dos.e_lfanew);
    if (!read_at(file.h, at, &signature, sizeof signature) || signature != IMAGE_NT_SIGNATURE ||
        !read_at(file.h, at + 4, &header, sizeof header)) {
        return L"it is not a Windows image (no PE header)";
    }
    // Tested before the magic, so an x64 image is refused by its machine name and not by a bare
    // number.
    if (header.Machine != IMAGE_FILE_MACHINE_I386) {
        return L"it is " + machine_name(header.Machine) + L", not a 32-bit x86 one as the product ships";
    }
    if (header.SizeOfOptionalHeader < sizeof magic ||
        !read_at(file.h, at + 4 + sizeof header, &magic, sizeof magic) || magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        return L"its optional header is not a PE32 one (magic " + hex(magic, 4) + L")";
    }
    if (header.Characteristics & IMAGE_FILE_DLL) return L"it is a DLL, not an executable";
    if (!(header.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE)) return L"it is not marked executable";
    return L"";
}

// Termination may not be complete when the call returns, so this polls for about two seconds (100
// times 20 ms). False means the job was never seen empty.
bool end_job(HANDLE job) {
    TerminateJobObject(job, ERROR_TIMEOUT);
    for (int i = 0; i < 100; ++i) {
        if (active_processes(job) == 0) return true;
        Sleep(20);
    }
    return false;
}

Run run_image(const std::wstring& image, const wchar_t* switch_text, DWORD time_limit_ms) {
    Run run;
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Closing the last handle to the job kills what is in it, so the image does not outlive this
    // program even if it ends early.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        run.start_error = L"no job object to contain it (" + system_message(GetLastError()) + L")";
        if (job) CloseHandle(job);
        return run;
    }
    step_starting(job);
    // The quotes keep a path with spaces as one argument. CreateProcessW may write to the command
    // line, hence a local, writable string.
    std::wstring line = L"\"" + image + L"\"";
    if (*switch_text) line += std::wstring(L" ") + switch_text;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No console, as from the product's service: a Ctrl+C or a console close
    // meant for this program never reaches the image.
    if (!CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &process)) {
        run.start_error = L"it could not be started (" + system_message(GetLastError()) + L")";
        step_contained();
        step_ended();
        CloseHandle(job);
        return run;
    }
    // In the job before its first instruction: every process it starts is
    // in the job too, and none can leave it (no breakaway is allowed).
    if (!AssignProcessToJobObject(job, process.hProcess)) {
        // The error is read before TerminateProcess can replace it. The process is still suspended
        // and outside the job, so it must be ended directly.
        run.start_error = L"it could not be put in a job (" + system_message(GetLastError()) + L")";
        TerminateProcess(process.hProcess, ERROR_TIMEOUT);
        WaitForSingleObject(process.hProcess, 5000);
        step_contained();
    } else {
        step_contained();
        run.started = true;
        // One limit covers the image and its children: with 10000 ms, an image that exits after
        // 3000 leaves its children about 7000.
        const ULONGLONG deadline = GetTickCount64() + time_limit_ms;
        ResumeThread(process.hThread);
        run.exited = WaitForSingleObject(process.hProcess, time_limit_ms) == WAIT_OBJECT_0;
        if (run.exited) GetExitCodeProcess(process.hProcess, &run.exit_code);

        // Starting with the image's own id keeps it out of left_behind.
        std::vector<DWORD> seen{process.dwProcessId};
        for (;;) {
            if (active_processes(job) == 0) {
                run.job_empty = true;
                break;
            }
            // Recorded before the deadline test, so even a run that used up its time gets one look
            // at the job.
            for (DWORD pid : job_processes(job)) add_once(run.left_behind, seen, pid);
            if (GetTickCount64() >= deadline) break;
            Sleep(20);
        }
        if (!run.job_empty) {
            // Names are gathered before end_job, while the processes can still be opened. Unlike
            // left_behind, ended leaves out those that finished by themselves in time.
            if (!run.exited) run.ended.push_back(process_name(process.dwProcessId));
            for (DWORD pid : job_processes(job)) {
                if (pid != process.dwProcessId) run.ended.push_back(process_name(pid));
            }
            // So job_empty can also be true for a job that had to be ended.
            run.job_empty = end_job(job);
        }
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Comes before the job is closed, so the handle given to step_starting stays valid for the
    // whole step.
    step_ended();
    CloseHandle(job);
    return run;
}

}  // namespace smoke
