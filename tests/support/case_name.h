// Test names from the `label` of a table row, so ctest and failure output
// name the case instead of a bare index.
#pragma once

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace pelquin::test {

struct CaseName {
    template <class Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const {
        std::string name;
        bool upper = true;
        for (const char* p = info.param.label; *p; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (std::isalnum(c)) {
                name += upper ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
                upper = false;
            } else {
                upper = true;
            }
        }
        return name;
    }
};

}  // namespace pelquin::test
