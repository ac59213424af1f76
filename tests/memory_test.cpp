// Running out of memory for the tables of a folder that could be read. The
// tables are the picker's only allocations through operator new (scandir's
// listing comes from malloc), so this suite's operator new can be told to
// fail (failing_new.cpp): the failure the picker sees is the one a full
// memory gives it, std::bad_alloc from the allocation itself.
#include "app/state.h"
#include "browse/input.h"
#include "browse/scanner.h"
#include "support.h"

#include "failing_new.h"

#include <string>
#include <vector>

namespace {

// The scan makes three tables, in this order: the folders', the ROMs', the
// combined list.
struct FailingTable {
    const char *table;
    int allowed;
};
const FailingTable kFailingTables[] = {{"folders", 0}, {"ROMs", 1}, {"combined list", 2}};

class MemoryTest : public PickerTest {
protected:
    // t holds six folders and a ROM; the highlight on the last folder, "f5",
    // on the second page.
    void SetUp() override
    {
        PickerTest::SetUp();
        make_dir("t");
        for (int i = 0; i < 5; i++)
            make_dir("t/f" + std::to_string(i));
        make_roms("t/f5", 3);
        make_file("t/racer.sms");
        scan("./t/");
        for (int i = 0; i < 6; i++)
            press(SDLK_DOWN);
        ASSERT_STREQ(name_at(seleccionado), "f5");
    }
};

TEST_F(MemoryTest, EnteringIsRefusedAndNothingChangesWhenTheTablesFindNoMemory)
{
    for (const FailingTable &failing : kFailingTables) {
        SCOPED_TRACE(failing.table);
        const std::vector<std::string> before = shown();
        struct dirent **listing = namelist;
        const int32_t selected = seleccionado;
        const int32_t page = offset;
        ASSERT_TRUE(push_key(SDLK_RETURN));
        said = capture([&] {
            fail_allocation_after(failing.allowed);
            input();
            fail_allocation_after(-1);
        });
        EXPECT_EQ(said.err, "Unable to enter f5: Cannot allocate memory\n");
        EXPECT_STREQ(path.data(), "./t/");
        EXPECT_EQ(namelist, listing);
        EXPECT_EQ(shown(), before);
        EXPECT_EQ(seleccionado, selected);
        EXPECT_EQ(offset, page);
        EXPECT_EQ(salir, 0);
    }
    // With memory back, the same key enters.
    press(SDLK_RETURN);
    EXPECT_EQ(said.err, "");
    EXPECT_STREQ(path.data(), "./t/f5/");
    EXPECT_EQ(shown(), (std::vector<std::string>{"..", "game0000.sms", "game0001.sms", "game0002.sms"}));
}

// The three tables are all the scan allocates: with three allocations let
// through it enters, so each case above failed the table it names.
TEST_F(MemoryTest, TheScanAllocatesExactlyItsThreeTables)
{
    ASSERT_TRUE(push_key(SDLK_RETURN));
    int left = -1;
    said = capture([&] {
        fail_allocation_after(3);
        input();
        left = allocations_before_failure();
        fail_allocation_after(-1);
    });
    EXPECT_EQ(left, 0) << "the scan made other allocations than its tables";
    EXPECT_EQ(said.err, "");
    EXPECT_STREQ(path.data(), "./t/f5/");
}

TEST_F(MemoryTest, AtStartUpNoMemoryForTheTablesShowsAsAFailedRead)
{
    for (const FailingTable &failing : kFailingTables) {
        SCOPED_TRACE(failing.table);
        reset_state();
        ASSERT_TRUE(set_path("./t/"));
        const Output output = capture([&] {
            fail_allocation_after(failing.allowed);
            get_file_list();
            fail_allocation_after(-1);
        });
        EXPECT_EQ(output.err, "scandir: Cannot allocate memory\n");
        EXPECT_EQ(output.out.rfind("0\n1\n2\n", 0), 0U) << output.out;
        EXPECT_EQ(entry_count(), 0);
        EXPECT_EQ(last_position(), -1);
        press(SDLK_RETURN);
        EXPECT_STREQ(path.data(), "./t/");
        press(SDLK_ESCAPE);
        EXPECT_EQ(salir, 1);
    }
}

}  // namespace
