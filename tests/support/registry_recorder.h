// Recording stand-ins for RegOpenKeyExW, RegSetValueExW and RegCloseKey, so
// native tests and the fuzzer see exactly what the writer asks of the registry.
#pragma once

#include <string>
#include <vector>

#include "win32.h"

namespace pelquin::test {

enum class Op { open, set, close };

// One call as it was made, with its arguments copied out.
struct RegistryCall {
    Op op = Op::open;
    HKEY key = nullptr;               // the key the call was made on
    std::u16string name;      // sub-key path (open) or value name (set)
    DWORD options = 0;        // open: options
    REGSAM access = 0;        // open: desired access
    DWORD reserved = 0;       // set: reserved
    DWORD type = 0;           // set: value type
    std::vector<BYTE> data;   // set: the bytes behind the data pointer
    DWORD size = 0;           // set: the size argument
};

struct RegistryRecorder {
    LONG open_status = ERROR_SUCCESS;  // what RegOpenKeyExW reports
    LONG set_status = ERROR_SUCCESS;   // what RegSetValueExW reports
    std::vector<RegistryCall> calls;

    void reset() { *this = RegistryRecorder{}; }
};

// The handle the stand-in open hands out, distinct from any predefined key.
HKEY opened_key();

extern RegistryRecorder registry;

}  // namespace pelquin::test
