// The smoke program's job (smoke/job.h), which owns every process of a
// step's image: the image is created suspended and is in its job before it
// runs a single instruction, and the job ends it when the smoke program
// ends in any way, killed outright included.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include "job.h"
#include "power_key_fixture.h"
#include "scoped_settings.h"

namespace pelquin::test {
namespace {

bool running(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// Waits up to `ms` for AwayModeEnabled to read as `v`.
bool value_becomes(DWORD v, DWORD ms) {
    for (DWORD waited = 0; waited < ms; waited += 20) {
        if (read_value(value_name) == dword(v)) return true;
        Sleep(20);
    }
    return read_value(value_name) == dword(v);
}

TEST_F(PowerKey, StepImageIsInItsJobBeforeItRuns) {
    set_prior(Prior::sentinel);
    const HANDLE job = smoke::new_contained_job();
    ASSERT_NE(job, nullptr) << GetLastError();

    // Wine 8 answers a query of the job's limits with none set, so that the
    // job ends its processes when closed shows in the next case instead.

    // The stand-in as the tool: -OpenLeaveMode writes 1 as soon as it runs.
    const std::wstring image = beside_me(L"smoke_standin.exe");
    const smoke::Started started = smoke::start_in_job(job, image, L"\"" + image + L"\" -OpenLeaveMode");
    ASSERT_NE(started.process, nullptr) << "error " << started.error;

    // Before it is let run: its thread is suspended, it is in the job, and
    // it has written nothing, given time to.
    const DWORD suspended = SuspendThread(started.thread);
    ResumeThread(started.thread);
    EXPECT_GE(suspended, 1u) << "the image was not created suspended";
    BOOL in_job = FALSE;
    EXPECT_TRUE(IsProcessInJob(started.process, job, &in_job));
    EXPECT_TRUE(in_job) << "the image is not in its job before it runs";
    EXPECT_FALSE(value_becomes(1, 500)) << "the image ran before it was let run";

    ResumeThread(started.thread);
    EXPECT_EQ(WaitForSingleObject(started.process, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(read_value(value_name), dword(1));
    EXPECT_TRUE(smoke::end_job(job));
    smoke::forget_job(job);
    CloseHandle(started.thread);
    CloseHandle(started.process);
    CloseHandle(job);
}

// After the console handler's stop no step starts: a close event that ends
// the current job while the main thread is between steps must not find a
// new image running outside its reach (job_probe.cpp, a process of its own).
TEST_F(PowerKey, NoStepStartsAfterTheStop) {
    set_prior(Prior::sentinel);
    const Stored before = read_value(value_name);
    const std::wstring probe = beside_me(L"job_probe.exe");
    const Outcome run = run_program(probe, L"\"" + probe + L"\"", true);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_NE(run.output.find("error " + std::to_string(ERROR_OPERATION_ABORTED) + " created 0 process 0\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(read_value(value_name), before) << "the image ran after the stop";
}

// The stand-in's process that pelquin_smoke.exe (`parent`) started, or 0.
DWORD child_of(DWORD parent) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD pid = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !pid; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, L"smoke_standin.exe") == 0) {
            pid = entry.th32ProcessID;
        }
    }
    CloseHandle(snapshot);
    return pid;
}

// No console handler runs when a process is killed: only the job's
// kill-on-close ends the image then.
TEST_F(PowerKey, SmokeKilledOutrightTakesItsImageWithIt) {
    set_prior(Prior::sentinel);
    const ScopedVariable hang(L"PELQUIN_STANDIN", L"hang");
    const std::wstring smoke = beside_me(L"pelquin_smoke.exe");
    std::wstring line = L"\"" + smoke + L"\" --time-limit=600 \"" + beside_me(L"smoke_standin.exe") + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(smoke.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process))
        << GetLastError();

    // Mid-step: the image has written 1 and holds on. The waits below end as
    // soon as what they wait for holds; their bounds only have to outlast a
    // cold prefix on a loaded machine (the first programs in a new prefix
    // have taken over 10 s there).
    const bool ran = value_becomes(1, 60000);
    const DWORD pid = ran ? child_of(process.dwProcessId) : 0;
    const HANDLE image = pid ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid) : nullptr;
    TerminateProcess(process.hProcess, 9);
    WaitForSingleObject(process.hProcess, 30000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ASSERT_TRUE(ran) << "the stand-in never wrote 1";
    ASSERT_NE(image, nullptr) << "the stand-in's process was not found";

    const bool ended = WaitForSingleObject(image, 30000) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(image, 1);
    CloseHandle(image);
    EXPECT_TRUE(ended) << "the image outlived the smoke program that was killed";
}

}  // namespace
}  // namespace pelquin::test
