// The picture of a device's last days drawn from the kept extracts of its
// recordings: the same lines as from the records, a lone spike kept, the
// period the subtitle names on the axis, and no data file read again for a
// recording that did not change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "plot/archive_extract.h"
#include "plot/archive_figure.h"

namespace {

constexpr int64_t kHour0 = 1765000800;  // 2025-12-06 06:00:00 UTC
constexpr int kRecordings = 30;
constexpr double kSpike = 3999;
// The time of the last record of the archive's recordings.
constexpr int64_t kLastRecord = kHour0 + (kRecordings - 1) * 3600 + 239 * 15;

std::string Stamp(int64_t t) {
    const time_t s = static_cast<time_t>(t);
    std::tm utc{};
    gmtime_r(&s, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d; %H:%M:%S", &utc);
    return text;
}

// An hourly recording of an instrument: 240 datasets, one every 15 s, with
// one lone spike of Fm in recording 7, a 20-minute pause in recording 12 and
// a 90-second one (a break of the line inside a slot) in recording 20.
std::string Recording(int f) {
    const int64_t start = kHour0 + f * 3600;
    std::string text = Stamp(start + 3600) + "; V; QV579; Quorvantix (rev 579) data file\r\n" +
                       Stamp(start + 3600) + "; D;     7; 0a1f; Device: Tolva-KRX/II; \"x\"\r\n" +
                       Stamp(start) + "; SCHS;\"Chart Start\"\r\n";
    for (int i = 0; i < 240; ++i) {
        if ((f == 12 && i >= 100 && i < 180) || (f == 20 && i >= 50 && i < 55))
            continue;
        const double phase = std::sin((f * 240 + i) * 0.01);
        const int fm = f == 7 && i == 111 ? static_cast<int>(kSpike) : 1500 + static_cast<int>(90 * phase);
        char line[256];
        std::snprintf(line, sizeof line,
                      "%s; F   ; %5d; 03; A; %5d; %5d; %5d; 0.700;   50.0; %5.1f; 0.84; 0; Spec: 4; "
                      "Oxyg:   8.2; pH:  7.1; Conductivity:   530; Aux:    - ; SG; 50;\r\n",
                      Stamp(start + 15 * i).c_str(), i + 1, 400 + static_cast<int>(50 * phase), fm,
                      100 + i, 15 + 5 * phase);
        text += line;
    }
    return text;
}

struct cArchive {
    std::string dir;
    std::vector<sArchivedRecording> recordings;
    cArchive() {
        char name[] = "/tmp/vondrel-extract-XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        dir = name;
        ::mkdir((dir + "/st").c_str(), 0755);
        ::mkdir((dir + "/st/Sorbel-KRX-7").c_str(), 0755);
        for (int f = 0; f < kRecordings; ++f) Add(f);
    }
    ~cArchive() { std::system(("rm -rf " + dir).c_str()); }
    void Add(int f) {
        sArchivedRecording r;
        r.row.key.station = "st";
        r.row.key.deviceType = 3;
        r.row.key.deviceNumber = 7;
        r.row.key.fileNumber = f;
        r.row.key.startTime = kHour0 + f * 3600;
        r.row.complete = true;
        r.device = "Sorbel-KRX-7";
        r.file = "D07-" + std::to_string(f) + ".KRX";
        r.row.path = "st/Sorbel-KRX-7/" + r.file;
        const std::string text = Recording(f);
        std::ofstream(dir + "/" + r.row.path, std::ios::binary) << text;
        r.row.bytes = static_cast<int64_t>(text.size());
        r.row.sha256 = std::to_string(f);
        r.row.firstCollected = r.row.lastCollected = r.row.key.startTime + 3660;
        recordings.push_back(r);
    }
};

struct cSeriesFacts {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    double first = std::numeric_limits<double>::infinity(), last = -first;
};

cSeriesFacts FactsOf(const cNamedSeries& s) {
    cSeriesFacts f;
    for (const cPoint& p : s.points) {
        if (std::isnan(p.v))
            continue;
        f.lo = std::min(f.lo, p.v);
        f.hi = std::max(f.hi, p.v);
        f.first = std::min(f.first, p.t);
        f.last = std::max(f.last, p.t);
    }
    return f;
}

// The same panels, series, values and times, within a slot for the times.
void ExpectSameLines(const cFigure& records, const cFigure& extracts) {
    EXPECT_EQ(records.subtitle, extracts.subtitle);
    EXPECT_EQ(records.clock, extracts.clock);
    EXPECT_EQ(records.from, extracts.from);
    EXPECT_EQ(records.to, extracts.to);
    ASSERT_EQ(records.panels.size(), extracts.panels.size());
    for (size_t i = 0; i < records.panels.size(); ++i) {
        EXPECT_EQ(records.panels[i].quantity, extracts.panels[i].quantity);
        ASSERT_EQ(records.panels[i].series.size(), 1u);
        ASSERT_EQ(extracts.panels[i].series.size(), 1u);
        const cSeriesFacts a = FactsOf(records.panels[i].series[0]);
        const cSeriesFacts b = FactsOf(extracts.panels[i].series[0]);
        // Extracts keep values as floats.
        EXPECT_FLOAT_EQ(static_cast<float>(a.lo), static_cast<float>(b.lo))
            << records.panels[i].quantity;
        EXPECT_FLOAT_EQ(static_cast<float>(a.hi), static_cast<float>(b.hi))
            << records.panels[i].quantity;
        EXPECT_EQ(a.first, b.first);
        EXPECT_NEAR(a.last, b.last, kExtractSlot);
    }
}

// Where a series' line breaks: the times of its NaN points.
std::vector<double> Breaks(const cNamedSeries& s) {
    std::vector<double> at;
    for (const cPoint& p : s.points)
        if (std::isnan(p.v))
            at.push_back(p.t);
    return at;
}

TEST(ArchiveExtracts, ThePictureFromKeptExtractsShowsWhatTheRecordsShowWithoutReadingThemAgain) {
    cArchive archive;
    sArchiveSelection selection;
    selection.stations = {"st"};
    selection.devices = {"Sorbel-KRX-7"};
    cFigure fromRecords, fromExtracts;
    ASSERT_EQ(BuildArchiveFigure(archive.dir, archive.recordings, selection, fromRecords), 0);
    cExtractCache cache;
    ASSERT_EQ(BuildArchiveFigure(archive.dir, archive.recordings, selection, fromExtracts, &cache),
              0);
    ExpectSameLines(fromRecords, fromExtracts);
    // The lone spike is there, and the axis shows the data, not the whole
    // week before its end.
    const cTimePanel& fm = fromExtracts.panels[1];
    EXPECT_EQ(fm.quantity, "Maximal fluorescence Fm");
    EXPECT_EQ(FactsOf(fm.series[0]).hi, kSpike);
    EXPECT_EQ(fromExtracts.from, static_cast<double>(kHour0));
    EXPECT_EQ(fromExtracts.to, static_cast<double>(kLastRecord));
    // One line across the recordings, which follow each other at the usual
    // spacing, broken at each pause.
    const std::vector<double> breaks = Breaks(fromExtracts.panels[0].series[0]);
    EXPECT_EQ(breaks.size(), 2u);
    for (const int64_t pause : {kHour0 + 12 * 3600 + 180 * 15, kHour0 + 20 * 3600 + 55 * 15})
        EXPECT_NE(std::find(breaks.begin(), breaks.end(), static_cast<double>(pause)),
                  breaks.end())
            << pause;
    // Slots, not records: far fewer points than datasets.
    EXPECT_LT(fromExtracts.panels[0].series[0].points.size(), 240u * kRecordings / 4);

    // A period that starts inside a recording: that one is read for its part.
    sArchiveSelection part = selection;
    part.hasSince = true;
    part.since = kHour0 + 5 * 3600 + 1000;
    cFigure partRecords, partExtracts;
    ASSERT_EQ(BuildArchiveFigure(archive.dir, archive.recordings, part, partRecords), 0);
    ASSERT_EQ(BuildArchiveFigure(archive.dir, archive.recordings, part, partExtracts, &cache), 0);
    ExpectSameLines(partRecords, partExtracts);
    EXPECT_EQ(FactsOf(partExtracts.panels[0].series[0]).first, static_cast<double>(part.since + 5));
    EXPECT_EQ(partExtracts.from, static_cast<double>(part.since));

    // The next picture, after one more recording: only the new file is read,
    // and the one whose line breaks inside a slot.
    const std::string kept = cache.Serialize();
    for (const sArchivedRecording& r : archive.recordings)
        if (r.row.key.fileNumber != 20)
            ::unlink((archive.dir + "/" + r.row.path).c_str());
    archive.Add(kRecordings);
    cExtractCache next;
    ASSERT_TRUE(next.Parse(kept));
    cFigure again;
    EXPECT_EQ(BuildArchiveFigure(archive.dir, archive.recordings, selection, again, &next), 0);
    EXPECT_EQ(again.to, fromExtracts.to + 3600);
    EXPECT_EQ(FactsOf(again.panels[1].series[0]).hi, kSpike);
    EXPECT_EQ(Breaks(again.panels[0].series[0]).size(), 2u);
    // Kept: what this picture used, the new recording too.
    cExtractCache third;
    ASSERT_TRUE(third.Parse(next.Serialize()));
    EXPECT_NE(third.Find(cExtractCache::KeyOf(archive.recordings.back())), nullptr);
}

TEST(ArchiveExtracts, AnExtractFileThatDoesNotReadIsReadAnew) {
    cArchive archive;
    sArchiveSelection selection;
    selection.stations = {"st"};
    cExtractCache cache;
    cFigure figure;
    ASSERT_EQ(BuildArchiveFigure(archive.dir, archive.recordings, selection, figure, &cache), 0);
    const std::string good = cache.Serialize();
    cExtractCache other;
    EXPECT_TRUE(other.Parse(good));
    // Cut anywhere, or a count that runs past the end: refused, nothing kept.
    for (size_t cut : {size_t{0}, size_t{10}, good.size() / 3, good.size() - 1}) {
        EXPECT_FALSE(other.Parse(good.substr(0, cut))) << cut;
        EXPECT_EQ(other.Find(cExtractCache::KeyOf(archive.recordings[0])), nullptr);
    }
    std::string huge = good;
    huge[good.find('\n') + 1] = '\xff';
    huge[good.find('\n') + 4] = '\x7f';
    EXPECT_FALSE(other.Parse(huge));
    EXPECT_FALSE(other.Parse(good + "x"));
    // Drawn from the files again, the same.
    cFigure anew;
    ASSERT_EQ(BuildArchiveFigure(archive.dir, archive.recordings, selection, anew, &other), 0);
    ExpectSameLines(figure, anew);
}

// Where recordings of one device follow each other at the usual spacing,
// the line goes on; where one is missing, it breaks there. The same from the
// records and from the extracts.
TEST(ArchiveExtracts, TheLineBreaksBetweenRecordingsOnlyAtAGap) {
    cArchive archive;
    const struct {
        int missing;  // the recording left out of the archive; -1: none
        std::vector<double> breaks;
    } cases[] = {
        {-1, {kHour0 + 12 * 3600 + 180 * 15, kHour0 + 20 * 3600 + 55 * 15}},
        {9, {kHour0 + 10 * 3600, kHour0 + 12 * 3600 + 180 * 15, kHour0 + 20 * 3600 + 55 * 15}},
    };
    for (const auto& c : cases) {
        std::vector<sArchivedRecording> recordings;
        for (const sArchivedRecording& r : archive.recordings)
            if (r.row.key.fileNumber != c.missing)
                recordings.push_back(r);
        sArchiveSelection selection;
        selection.stations = {"st"};
        cFigure fromRecords, fromExtracts;
        ASSERT_EQ(BuildArchiveFigure(archive.dir, recordings, selection, fromRecords), 0);
        cExtractCache cache;
        ASSERT_EQ(BuildArchiveFigure(archive.dir, recordings, selection, fromExtracts, &cache), 0);
        for (const cFigure* figure : {&fromRecords, &fromExtracts})
            for (const cTimePanel& panel : figure->panels)
                EXPECT_EQ(Breaks(panel.series[0]), c.breaks) << c.missing << " " << panel.quantity;
    }
}

}  // namespace
