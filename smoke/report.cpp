// Printing and the wording of numbers and system messages.
#include "report.h"

#include <cwchar>

namespace smoke {

// Turns text, numbers and system codes into what a person reads, and writes text to standard
// output. print tells a console from a file or pipe by whether GetConsoleMode accepts the handle.
// The other functions only build and return strings and share no state, so they can be called in
// any order.
void print(const std::wstring& text) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode, written;
    if (GetConsoleMode(out, &mode)) {
        WriteConsoleW(out, text.data(), DWORD(text.size()), &written, nullptr);
        return;
    }
    // The first call only measures. The length is passed explicitly, so no terminator is counted
    // or written.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), utf8.data(), n, nullptr, nullptr);
    WriteFile(out, utf8.data(), DWORD(utf8.size()), &written, nullptr);
}

std::wstring padded(std::wstring text, std::size_t width) {
    // Longer text is not cut; it still gets the two-space gap.
    if (text.size() < width) text.append(width - text.size(), L' ');
    return text + L"  ";
}

std::wstring system_message(DWORD code) {
    wchar_t* text = nullptr;
    // IGNORE_INSERTS: some messages have "%1" placeholders this program cannot fill.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = text ? text : L"";
    LocalFree(text);
    // Placeholders left in the text say nothing to a reader.
    for (std::size_t at = 0; (at = message.find(L'%', at)) != std::wstring::npos;) {
        std::size_t end = at + 1;
        while (end < message.size() && iswdigit(message[end])) ++end;
        // A percent sign with no digits after it stays. Stepping past it keeps find from returning
        // it again.
        if (end == at + 1) {
            ++at;
            continue;
        }
        // A printf-style format after the number: %1!s!
        if (end < message.size() && message[end] == L'!') {
            // Without a closing mark only the number is replaced.
            const std::size_t close = message.find(L'!', end + 1);
            if (close != std::wstring::npos) end = close + 1;
        }
        message.replace(at, end - at, L"...");
        at += 3;
    }
    // The system's closing line break becomes spaces here, so the trimming below removes it too.
    for (wchar_t& c : message) {
        if (c == L'\r' || c == L'\n') c = L' ';
    }
    while (!message.empty() && (message.back() == L' ' || message.back() == L'.')) message.pop_back();
    std::wstring shown = L"error " + std::to_wstring(code);
    return message.empty() ? shown : shown + L": " + message;
}

std::wstring exit_code_text(DWORD code) {
    if (code < 0x80000000u) return std::to_wstring(code);
    wchar_t text[16];
    swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(code));
    return text;
}

}  // namespace smoke
