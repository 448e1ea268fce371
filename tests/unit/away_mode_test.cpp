// The writer's registry calls: exact arguments, order, and the one status test.
#include <gtest/gtest.h>

#include "away_mode.h"
#include "registry_recorder.h"

namespace {

using pelquin::test::Op;
using pelquin::test::opened_key;
using pelquin::test::registry;

class AwayModeWriter : public testing::Test {
protected:
    void SetUp() override { registry.reset(); }

    // The open every path starts with.
    static void expect_open(const pelquin::test::RegistryCall& call) {
        EXPECT_EQ(call.op, Op::open);
        // HKEY_LOCAL_MACHINE: 0x80000002, sign-extended as the SDK defines it.
        EXPECT_EQ(reinterpret_cast<std::intptr_t>(call.key), std::intptr_t(std::int32_t(0x80000002u)));
        EXPECT_EQ(call.name, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power");
        EXPECT_EQ(call.options, 0u);
        EXPECT_EQ(call.access, 0xF003Fu);
    }

    // open, set, close: the set and the close on the handle the open gave.
    static void expect_full_write(BYTE value) {
        ASSERT_EQ(registry.calls.size(), 3u);
        expect_open(registry.calls[0]);
        const auto& set = registry.calls[1];
        EXPECT_EQ(set.op, Op::set);
        EXPECT_EQ(set.key, opened_key());
        EXPECT_EQ(set.name, u"AwayModeEnabled");
        EXPECT_EQ(set.reserved, 0u);
        EXPECT_EQ(set.type, 4u);
        EXPECT_EQ(set.size, 4u);
        EXPECT_EQ(set.data, (std::vector<BYTE>{value, 0, 0, 0}));  // little-endian DWORD
        EXPECT_EQ(registry.calls[2].op, Op::close);
        EXPECT_EQ(registry.calls[2].key, opened_key());
    }
};

TEST_F(AwayModeWriter, WritesOneAsLittleEndianDword) {
    write_away_mode(1);
    expect_full_write(1);
}

TEST_F(AwayModeWriter, WritesZeroAsLittleEndianDword) {
    write_away_mode(0);
    expect_full_write(0);
}

TEST_F(AwayModeWriter, ClosesTheKeyWhenTheSetFails) {
    registry.set_status = 5;
    write_away_mode(1);
    expect_full_write(1);
}

TEST_F(AwayModeWriter, StopsAfterAFailedOpen) {
    for (LONG status : {2 /* not found */, 5 /* access denied */}) {
        SCOPED_TRACE(status);
        registry.reset();
        registry.open_status = status;
        write_away_mode(1);
        ASSERT_EQ(registry.calls.size(), 1u) << "set or closed without an open key";
        expect_open(registry.calls[0]);
    }
}

}  // namespace
