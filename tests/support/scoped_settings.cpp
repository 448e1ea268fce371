// What a Wine test sets for the programs it starts, for one scope.
#include "scoped_settings.h"

#include <gtest/gtest.h>

namespace pelquin::test {

// Each constructor here changes the environment or the registry for programs started later, and
// the matching destructor deletes that entry instead of putting back an earlier value.
ScopedVariable::ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    SetEnvironmentVariableW(name, value);
}

// The constructor's pointer is used again here, so the name must outlive the object.
ScopedVariable::~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }

NativeFirst::NativeFirst(const wchar_t* program, std::vector<const wchar_t*> dlls)
    : path_(std::wstring(L"Software\\Wine\\AppDefaults\\") + program) {
    HKEY key;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (path_ + L"\\DllOverrides").c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const wchar_t order[] = L"native,builtin";
    for (const wchar_t* dll : dlls) {
        // The size is in bytes and counts the terminator, as REG_SZ data requires.
        RegSetValueExW(key, dll, 0, REG_SZ, reinterpret_cast<const BYTE*>(order), sizeof order);
    }
    RegCloseKey(key);
}

NativeFirst::~NativeFirst() { RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str()); }

}  // namespace pelquin::test
