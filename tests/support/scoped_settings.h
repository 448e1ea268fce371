// What a Wine test sets for the programs it starts, for one scope and then
// undone: an environment variable, and Wine's DLL load order for a program.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace pelquin::test {

// An environment variable of this process (and so of what it starts) for a scope.
class ScopedVariable {
public:
    ScopedVariable(const wchar_t* name, const wchar_t* value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const wchar_t* name_;
};

// Wine's per-program DLL load order, in this test program's own prefix:
// the DLLs named (powrprof.dll unless told) native first, then built-in, as
// WINEDLLOVERRIDES=NAME=n,b.
class NativeFirst {
public:
    explicit NativeFirst(const wchar_t* program, std::vector<const wchar_t*> dlls = {L"powrprof"});
    ~NativeFirst();
    NativeFirst(const NativeFirst&) = delete;
    NativeFirst& operator=(const NativeFirst&) = delete;

private:
    std::wstring path_;
};

}  // namespace pelquin::test
