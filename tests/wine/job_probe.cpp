// The smoke program's job after the console handler's stop: stop_jobs(), as
// a close, log-off or shut-down event does while the main thread goes on,
// then the next step's start_in_job() with the stand-in as the image
// (-OpenLeaveMode: it writes 1 as soon as it runs). Whatever comes back is
// let run as a step would let it, so that an image that was started shows
// in the Power key. Its own process, since the stop lasts for the process's
// life.
//   job_probe.exe
// Prints "error E created C process P" (E: the start's error, C and P: 0 or
// 1), and exits 0 when nothing was started, 1 when the image was.
#include <windows.h>

#include <string>

#include "job.h"
#include "programs.h"
#include "report.h"
#include "wine_sandbox.h"

using namespace smoke;

int main(int argc, char** argv) {
    if (!pelquin::test::inside_wine_sandbox(argc, argv)) return 2;
    const HANDLE job = new_contained_job();
    if (!job) {
        print(L"probe: no job (" + system_message(GetLastError()) + L")\n");
        return 3;
    }
    stop_jobs();
    const std::wstring image = pelquin::test::beside_me(L"smoke_standin.exe");
    const Started started = start_in_job(job, image, L"\"" + image + L"\" -OpenLeaveMode");
    print(L"error " + std::to_wstring(started.error) + L" created " + std::to_wstring(started.created) +
          L" process " + std::to_wstring(started.process != nullptr) + L"\n");
    if (!started.process) return started.created ? 1 : 0;
    ResumeThread(started.thread);
    WaitForSingleObject(started.process, 30000);
    end_job(job);
    CloseHandle(started.thread);
    CloseHandle(started.process);
    CloseHandle(job);
    return 1;
}
