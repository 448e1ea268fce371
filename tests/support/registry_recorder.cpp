// The stand-ins themselves: they record, and answer with the configured status.
#include "registry_recorder.h"

namespace pelquin::test {

RegistryRecorder registry;

HKEY opened_key() {
    static int key_object;
    return reinterpret_cast<HKEY>(&key_object);
}

}  // namespace pelquin::test

using pelquin::test::Op;
using pelquin::test::registry;
using pelquin::test::RegistryCall;

namespace {

// Appends a call with the arguments every operation has; the caller adds the rest.
RegistryCall& record(Op op, HKEY key, const WCHAR* name = nullptr) {
    RegistryCall& call = registry.calls.emplace_back();
    call.op = op;
    call.key = key;
    if (name != nullptr) call.name = name;
    return call;
}

}  // namespace

extern "C" LONG WINAPI RegOpenKeyExW(HKEY key, const WCHAR* sub_key, DWORD options, REGSAM desired,
                                     HKEY* result) {
    RegistryCall& call = record(Op::open, key, sub_key);
    call.options = options;
    call.access = desired;
    // A failed open leaves the result untouched, as callers must not rely on it.
    if (registry.open_status == ERROR_SUCCESS) *result = pelquin::test::opened_key();
    return registry.open_status;
}

extern "C" LONG WINAPI RegSetValueExW(HKEY key, const WCHAR* value_name, DWORD reserved, DWORD type,
                                      const BYTE* data, DWORD size) {
    RegistryCall& call = record(Op::set, key, value_name);
    call.reserved = reserved;
    call.type = type;
    call.data.assign(data, data + size);
    call.size = size;
    return registry.set_status;
}

extern "C" LONG WINAPI RegCloseKey(HKEY key) {
    record(Op::close, key);
    return ERROR_SUCCESS;
}
