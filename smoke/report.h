// What the smoke test prints: text to the console or a file, the table's
// columns, and numbers and system messages in the form a person reads.
#pragma once

#include <windows.h>

#include <string>

namespace smoke {

// Wide text to a console as it is; to a file or pipe as UTF-8. Unbuffered:
// each call is on screen (or in the file) when it returns.
void print(const std::wstring& text);

// Text padded to a column's width, and the gap to the next column.
std::wstring padded(std::wstring text, std::size_t width);

// "error 5: Access is denied." with no line break and no "%1" left in it.
std::wstring system_message(DWORD code);

// An exit code: in decimal, or in hex where it is an NTSTATUS-like code
// (0x80000000 and up: warnings, errors and exceptions such as 0xC0000005).
std::wstring exit_code_text(DWORD code);

}  // namespace smoke
