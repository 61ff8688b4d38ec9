// The archive export's pieces that take outside text: the collector's
// [export] group and the times a selection is given in.
#include <gtest/gtest.h>

#include "collect/config.h"
#include "export/archive_records.h"

namespace {

TEST(ArchiveExportConfig, ExportGroupNamesTheDatabaseAndIsCheckedLikeTheRest) {
    sCollectConfig c;
    std::string error;
    ASSERT_TRUE(ParseConfig("[archive]\npath = data\n[station a]\nchannel = com1\n"
                            "[export]\nsqlite = db/m.sqlite\n",
                            "/etc/vondrel/collect.ini", c, error))
        << error;
    EXPECT_EQ(c.exportSqlite, "/etc/vondrel/db/m.sqlite");
    ASSERT_TRUE(ParseConfig("[archive]\npath = data\n[station a]\nchannel = com1\n", "c.ini", c,
                            error));
    EXPECT_EQ(c.exportSqlite, "");
    const struct {
        const char* text;
        const char* message;
    } kBad[] = {
        {"[archive]\npath = a\n[export]\ncsv = x\n[station a]\nchannel = com1\n",
         "c.ini:4: unknown key \"csv\" in [export] (expected sqlite)"},
        {"[archive]\npath = a\n[export]\nsqlite =\n[station a]\nchannel = com1\n",
         "c.ini:4: the sqlite path is empty"},
        {"[archive]\npath = a\n[export]\n[export]\n[station a]\nchannel = com1\n",
         "c.ini:4: a second [export] group (the first is on line 3)"},
    };
    for (const auto& b : kBad) {
        EXPECT_FALSE(ParseConfig(b.text, "c.ini", c, error)) << b.text;
        EXPECT_EQ(error, b.message);
    }
}

TEST(ArchiveExportSelection, TimesReadAsUtcAndADateEndsAtTheEndOfItsDay) {
    const struct {
        const char* text;
        bool end;
        bool ok;
        int64_t seconds;
    } kCases[] = {
        {"2024-05-01", false, true, 1714521600},
        {"2024-05-01", true, true, 1714521600 + 86399},
        {"2024-05-01T11:45", false, true, 1714563900},
        {"2024-05-01T11:45", true, true, 1714563959},
        {"2024-05-01 11:45:10Z", false, true, 1714563910},
        {"2024-02-29T00:00:00", false, true, 1709164800},
        {"2024-02-30", false, false, 0},
        {"2024-13-01", false, false, 0},
        {"2024-05-01T24:00", false, false, 0},
        {"2024-5-1", false, false, 0},
        {"2024-05-01T11:45:10+02:00", false, false, 0},
        {"", false, false, 0},
    };
    for (const auto& c : kCases) {
        int64_t seconds = -1;
        EXPECT_EQ(ParseSelectionTime(c.text, c.end, seconds), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

}  // namespace
