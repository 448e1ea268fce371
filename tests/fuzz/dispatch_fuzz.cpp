// Fuzzes whole command lines: tail rule, switch matching, dispatch and the
// writer's registry calls, checked against what may ever happen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "command_line.h"
#include "main.h"
#include "registry_recorder.h"

using pelquin::test::Op;
using pelquin::test::registry;

#define CHECK(cond) ((cond) ? (void)0 : std::abort())

namespace {

// The rule restated independently: which value a tail asks for, or -1.
int expected_value(const char16_t* tail) {
    auto begins_with = [tail](const char* lower) {
        for (std::size_t i = 0; lower[i] != 0; ++i) {
            char16_t c = tail[i];
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
            if (c != static_cast<char16_t>(lower[i])) return false;
        }
        return true;
    };
    if (begins_with("-openleavemode")) return 1;
    if (begins_with("-closeleavemode")) return 0;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Input bytes are UTF-16LE code units. The line ends at the first NUL and
    // its buffer ends right there, so ASan sees any read past the NUL.
    std::size_t units = size / 2;
    for (std::size_t i = 0; i < units; ++i) {
        if (data[2 * i] == 0 && data[2 * i + 1] == 0) {
            units = i;
            break;
        }
    }
    std::unique_ptr<char16_t[]> line(new char16_t[units + 1]);
    for (std::size_t i = 0; i < units; ++i) {
        line[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    line[units] = 0;

    const char16_t* tail = pelquin::command_tail(line.get());
    CHECK(tail >= line.get() && tail <= line.get() + units);

    registry.reset();
    CHECK(wWinMain(nullptr, nullptr, const_cast<char16_t*>(tail), 10) == 0);

    // Nothing, or exactly open, set, close, with a 4-byte 0 or 1.
    const auto& calls = registry.calls;
    CHECK(calls.empty() || calls.size() == 3);
    if (!calls.empty()) {
        CHECK(calls[0].op == Op::open && calls[1].op == Op::set && calls[2].op == Op::close);
        CHECK(calls[1].size == 4 && calls[1].data.size() == 4);
        CHECK(calls[1].data[1] == 0 && calls[1].data[2] == 0 && calls[1].data[3] == 0);
        CHECK(calls[1].data[0] == 0 || calls[1].data[0] == 1);
        CHECK(expected_value(tail) == calls[1].data[0]);
    } else {
        CHECK(expected_value(tail) == -1);
    }
    return 0;
}
