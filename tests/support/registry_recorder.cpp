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

extern "C" LONG WINAPI RegOpenKeyExW(HKEY key, const WCHAR* sub_key, DWORD options, REGSAM desired,
                                     HKEY* result) {
    RegistryCall call;
    call.op = Op::open;
    call.key = key;
    call.name = sub_key;
    call.options = options;
    call.access = desired;
    registry.calls.push_back(call);
    // A failed open leaves the result untouched, as callers must not rely on it.
    if (registry.open_status == ERROR_SUCCESS) *result = pelquin::test::opened_key();
    return registry.open_status;
}

extern "C" LONG WINAPI RegSetValueExW(HKEY key, const WCHAR* value_name, DWORD reserved, DWORD type,
                                      const BYTE* data, DWORD size) {
    RegistryCall call;
    call.op = Op::set;
    call.key = key;
    call.name = value_name;
    call.reserved = reserved;
    call.type = type;
    call.data.assign(data, data + size);
    call.size = size;
    registry.calls.push_back(call);
    return registry.set_status;
}

extern "C" LONG WINAPI RegCloseKey(HKEY key) {
    RegistryCall call;
    call.op = Op::close;
    call.key = key;
    registry.calls.push_back(call);
    return ERROR_SUCCESS;
}
