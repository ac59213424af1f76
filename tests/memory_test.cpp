// Running out of memory while a folder is listed. The tables are the
// picker's only allocations through operator new (scandir's listing comes
// from malloc), so this suite's operator new can be told to fail
// (failing_new.cpp): the failure the picker sees is the one a full memory
// gives it, std::bad_alloc from the allocation itself. Its malloc can be
// told to fail too (failing_malloc.cpp), which reaches scandir's own
// allocations, the ones a full memory fails first: the null pointer and
// ENOMEM the C library sees then.
#include "app/state.h"
#include "browse/input.h"
#include "browse/scanner.h"
#include "support.h"

#include "failing_malloc.h"
#include "failing_new.h"

#include <climits>
#include <functional>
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
constexpr int kTables = 3;

// Calls to malloc, calloc and realloc that `work` makes, every one let
// through: what is left of a count that cannot run out.
int mallocs_of(const std::function<void()> &work)
{
    int left = 0;
    capture([&] {
        fail_malloc_after(INT_MAX);
        work();
        left = mallocs_before_failure();
        fail_malloc_after(-1);
    });
    return INT_MAX - left;
}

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
        highlight_f5();
    }

    void highlight_f5()
    {
        scan("./t/");
        for (int i = 0; i < 6; i++)
            press(SDLK_DOWN);
        ASSERT_STREQ(name_at(seleccionado), "f5");
    }

    // What a refusal leaves as it was: the folder, its listing, what the
    // screen shows, the highlight and the page.
    struct Browsing {
        std::vector<std::string> names;
        struct dirent **listing;
        int32_t selected;
        int32_t page;
    };
    Browsing browsing() const
    {
        return {shown(), namelist, seleccionado, offset};
    }
    void expect_refused_as_it_was(const Browsing &was)
    {
        EXPECT_EQ(said.err, "Unable to enter f5: Cannot allocate memory\n");
        EXPECT_STREQ(path.data(), "./t/");
        EXPECT_EQ(namelist, was.listing);
        EXPECT_EQ(shown(), was.names);
        EXPECT_EQ(seleccionado, was.selected);
        EXPECT_EQ(offset, was.page);
        EXPECT_EQ(salir, 0);
    }

    // At start-up a listing that finds no memory shows as a folder that
    // could not be read: the scandir line, an empty list in which Open does
    // nothing, and Quit still works.
    void expect_a_failed_read(const Output &output)
    {
        EXPECT_EQ(output.err, "scandir: Cannot allocate memory\n");
        EXPECT_EQ(output.out.rfind("0\n1\n2\n", 0), 0U) << output.out;
        EXPECT_EQ(entry_count(), 0);
        EXPECT_EQ(last_position(), -1);
        press(SDLK_RETURN);
        EXPECT_STREQ(path.data(), "./t/");
        press(SDLK_ESCAPE);
        EXPECT_EQ(salir, 1);
    }

    void TearDown() override
    {
        fail_malloc_after(-1);
        fail_allocation_after(-1);
        PickerTest::TearDown();
    }
};

TEST_F(MemoryTest, EnteringIsRefusedAndNothingChangesWhenTheTablesFindNoMemory)
{
    for (const FailingTable &failing : kFailingTables) {
        SCOPED_TRACE(failing.table);
        const Browsing was = browsing();
        ASSERT_TRUE(push_key(SDLK_RETURN));
        said = capture([&] {
            fail_allocation_after(failing.allowed);
            input();
            fail_allocation_after(-1);
        });
        expect_refused_as_it_was(was);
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

// Each allocation entering f5 makes, scandir's own first among them (its
// handle on the folder, its array, each entry's copy), fails in turn: every
// one is a refusal that changes nothing, never an empty list.
TEST_F(MemoryTest, EnteringIsRefusedAndNothingChangesWhereverTheListingFindsNoMemory)
{
    const int made = mallocs_of([] {
        push_key(SDLK_RETURN);
        input();
    });
    ASSERT_STREQ(path.data(), "./t/f5/");
    // At least a copy of each entry and the three tables.
    EXPECT_GE(made, cnamelist + kTables) << "the scan's allocations did not come through this malloc";
    highlight_f5();
    const Browsing was = browsing();
    for (int allowed = 0; allowed < made; allowed++) {
        SCOPED_TRACE("allocations let through: " + std::to_string(allowed));
        ASSERT_TRUE(push_key(SDLK_RETURN));
        said = capture([&] {
            fail_malloc_after(allowed);
            input();
            fail_malloc_after(-1);
        });
        expect_refused_as_it_was(was);
        EXPECT_EQ(said.out.rfind("0\n1\n2\n", 0), 0U) << said.out;
    }
    // With memory back, the same key enters.
    press(SDLK_RETURN);
    EXPECT_EQ(said.err, "");
    EXPECT_STREQ(path.data(), "./t/f5/");
}

TEST_F(MemoryTest, AtStartUpNoMemoryForTheListingShowsAsAFailedRead)
{
    reset_state();
    ASSERT_TRUE(set_path("./t/"));
    const int made = mallocs_of([] { get_file_list(); });
    ASSERT_GT(entry_count(), 0);
    EXPECT_GE(made, cnamelist + kTables) << "the scan's allocations did not come through this malloc";
    for (int allowed = 0; allowed < made; allowed++) {
        SCOPED_TRACE("allocations let through: " + std::to_string(allowed));
        reset_state();
        ASSERT_TRUE(set_path("./t/"));
        const Output output = capture([&] {
            fail_malloc_after(allowed);
            get_file_list();
            fail_malloc_after(-1);
        });
        expect_a_failed_read(output);
    }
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
        expect_a_failed_read(output);
    }
}

}  // namespace
