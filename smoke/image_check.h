// A look at the image's file before anything is touched: the product ships
// a 32-bit x86 Windows executable, and nothing else is tried.
#pragma once

#include <string>

namespace smoke {

// Empty when `path` is a 32-bit x86 Windows executable (PE32, machine i386,
// not a DLL); otherwise what it is instead, as a clause of a sentence.
std::wstring not_a_32bit_executable(const std::wstring& path);

}  // namespace smoke
