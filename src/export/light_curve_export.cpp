/*
 * Turns the lines of data files into light curves, and the curves into fitted table rows. A
 * collector takes the reader's lines in file order and hands each curve to a callback at its end
 * marker; Finish has to follow the last line, or a curve still open is lost. For an archive, the
 * curves of one device are first held in a map keyed by start time, so that copies from
 * overlapping recordings meet on one key, and covered tails are dropped before rows are written.
 * The fit is made while a row's cells are built.
 */
#include "export/light_curve_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>

#include "archive/archive.h"

namespace {

// The records a file may hold before its first light-curve marker and still
// be read as the tail of a curve it begins inside: far more than a curve has
// steps, so that a file of plain readings costs no memory.
constexpr size_t kMaxLeadingSteps = 256;

// The value of the field `name` of a record, or false when the record has no
// such field or it was not measured.
bool FieldValue(const cDataLine& line, const char* name, double& value) {
    for (size_t i = 0; i < line.layout->count; ++i) {
        const cRecordField& field = line.layout->fields[i];
        if (!field.name || std::strcmp(field.name, name) != 0)
            continue;
        const std::string_view text = line.values[i];
        if (text.empty() || line.missing[i] || IsNotMeasured(field, text))
            return false;
        // The whole text has to be a number: "12.5x" is refused. `value` may then already hold
        // 12.5 although the result is false, which is why AddStep puts NaN over it.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() && end == text.data() + text.size();
    }
    return false;
}

// Asks about the layout, not the value: a record whose light reading was not measured still has
// the field and so still counts as a step.
bool HasField(const cDataLine& line, const char* name) {
    for (size_t i = 0; i < line.layout->count; ++i)
        if (line.layout->fields[i].name && std::strcmp(line.layout->fields[i].name, name) == 0)
            return true;
    return false;
}

std::string UtcTime(const char* time) {
    return std::string(time) + "Z";
}

void Number(std::vector<cCell>& cells, size_t column, double v) {
    // NaN or infinity writes nothing, so the cell stays as Cells made it; this is how a missing
    // fit parameter shows in the table.
    if (!std::isfinite(v))
        return;
    char text[32];
    // Six significant digits: 0.123456789 becomes 0.123457 and 1234567 becomes 1.23457e+06.
    std::snprintf(text, sizeof text, "%.6g", v);
    cells[column] = {eCell::Number, text};
}

}  // namespace

void cLightCurveCollector::AddStep(const cDataLine& line, sLightCurve& curve) {
    sCurveStep step;
    const bool par = FieldValue(line, "par_umol_m2_s", step.par);
    const bool etr = FieldValue(line, "etr_umol_m2_s", step.etr);
    // A step lacking either value is kept with `measured` false and NaN in its place, so the curve
    // keeps its true number of steps and its start and end times.
    step.measured = par && etr;
    if (!par)
        step.par = std::nan("");
    if (!etr)
        step.etr = std::nan("");
    if (!FieldValue(line, "yield", step.yield))
        step.yield = std::nan("");
    // The first step fixes the start, which later serves as the curve's key; the end moves on with
    // each step.
    if (curve.steps.empty())
        curve.start = UtcTime(line.time);
    curve.end = UtcTime(line.time);
    curve.steps.push_back(step);
}

void cLightCurveCollector::Take(const cDataFileReader& reader, const tDone& done) {
    const cDataLine& line = reader.Line();
    switch (line.kind) {
        case eDataLineKind::CurveStart:
            markerSeen_ = true;
            current_ = sLightCurve{};
            current_.number = reader.Curve();
            open_ = true;
            return;
        case eDataLineKind::CurveEnd:
            // An end marker closes either the curve begun by a start marker or, as the file's
            // first marker, the records before it. A file of three light records and then an end
            // marker gives one partial curve of three steps, numbered 0.
            if (open_ && !current_.steps.empty())
                done(current_);
            else if (!open_ && !markerSeen_ && !leading_.steps.empty())
                done(leading_);
            open_ = false;
            markerSeen_ = true;
            leading_ = sLightCurve{};
            return;
        case eDataLineKind::Record:
            break;
        default:
            return;
    }
    // Plain readings between curves: nothing to gather (the leading records
    // were given up already).
    if (!open_ && markerSeen_)
        return;
    // Times not in UTC are left out because UtcTime adds a "Z" to them, and the start and end are
    // compared as UTC text between recordings.
    if (!reader.LineError().empty() || !line.layout || !line.timeIsUtc ||
        !HasField(line, "par_umol_m2_s"))
        return;
    if (open_) {
        AddStep(line, current_);
    } else if (!markerSeen_ && leading_.steps.size() < kMaxLeadingSteps) {
        // `number` stays 0 here, and DropCoveredLightCurveTails knows a tail by that.
        leading_.partial = true;
        AddStep(line, leading_);
    } else {
        // With 256 records held, the next one comes here. Setting markerSeen_ makes later records
        // outside a curve return early, and a later end marker without a start then yields
        // nothing.
        markerSeen_ = true;  // too long for a curve: plain readings
        leading_ = sLightCurve{};
    }
}

void cLightCurveCollector::Finish(const tDone& done) {
    // A curve cut off by the end of the file keeps its number, unlike a tail, so
    // DropCoveredLightCurveTails leaves it alone.
    if (open_ && !current_.steps.empty()) {
        current_.partial = true;
        done(current_);
    }
    open_ = false;
    // Records before the first marker of a file without one: plain readings.
    markerSeen_ = true;
    leading_ = sLightCurve{};
}

cLightCurveTable::cLightCurveTable(eExportFormat format, eCurveModel model, bool archive)
    : format_(format), model_(model) {
    using T = eColumnType;
    if (archive)
        columns_ = {{"station", T::Text}, {"device", T::Text}, {"file", T::Text}};
    else
        columns_ = {{"source", T::Text}};
    // Cells fills these by position, so a column added, removed or moved here needs the same
    // change there.
    const cExportColumn rest[] = {
        {"light_curve", T::Integer},
        {"curve_start", T::Text},
        {"steps", T::Integer},
        {"steps_left_out", T::Integer},
        {"model", T::Text},
        {"alpha", T::Number},
        {"etr_max", T::Number},
        {"ik", T::Number},
        {"beta", T::Number},
        {"i_opt", T::Number},
        {"r_squared", T::Number},
        {"rmse", T::Number},
        {"fit", T::Text},
    };
    columns_.insert(columns_.end(), std::begin(rest), std::end(rest));
}

void cLightCurveTable::AppendHeader(std::string& out) const {
    AppendTableHeader(format_, columns_, out);
}

void cLightCurveTable::AppendRow(const std::vector<std::string>& where, const sLightCurve& curve,
                                 std::string& out) const {
    std::vector<cCell> cells;
    Cells(where, curve, cells);
    AppendTableRow(format_, columns_, cells, out);
}

void cLightCurveTable::Cells(const std::vector<std::string>& where, const sLightCurve& curve,
                             std::vector<cCell>& cells) const {
    const sCurveFit fit = FitLightCurve(curve.steps, model_, curve.partial);
    // Each row gets a cell for every column, and those not written below stay as default-made.
    // `where` needs one entry per leading column, three for an archive and one otherwise, or the
    // later values shift.
    cells.assign(columns_.size(), cCell{});
    size_t c = 0;
    for (const std::string& w : where) cells[c++] = {eCell::Text, w};
    // The index stands on light_curve and is not moved, so a curve numbered 0 leaves that cell
    // unwritten and the next one still lands on curve_start. For an archive these are columns 3
    // and 4, and `fit` ends at 15.
    if (curve.number > 0)
        cells[c] = {eCell::Number, std::to_string(curve.number)};
    cells[++c] = {eCell::Text, curve.start};
    cells[++c] = {eCell::Number, std::to_string(fit.steps)};
    cells[++c] = {eCell::Number, std::to_string(fit.skipped)};
    cells[++c] = {eCell::Text, CurveModelName(model_)};
    for (const double v :
         {fit.alpha, fit.etrMax, fit.ik, fit.beta, fit.iOpt, fit.rSquared, fit.rmse})
        Number(cells, ++c, v);
    cells[++c] = {eCell::Text, FitResultText(fit.result)};
}

bool ReadLightCurves(int fd, const std::string& name,
                     const std::function<void(const sLightCurve&)>& each,
                     const std::function<void(const std::string&)>& report) {
    bool ok = true;
    cDataFileReader reader(fd);
    cLightCurveCollector curves;
    while (reader.Next()) {
        if (!reader.LineError().empty()) {
            report(name + ":" + std::to_string(reader.LineNumber()) + ": " + reader.LineError());
            ok = false;
            // The bad line costs its own step, not the curve: the steps around it are still
            // gathered.
            continue;
        }
        curves.Take(reader, each);
    }
    // Comes before the reader's error is looked at, so a file that fails midway still hands over
    // the curve it was in, as partial.
    curves.Finish(each);
    if (!reader.Error().empty()) {
        report(name + ": " + reader.Error());
        ok = false;
    }
    return ok;
}

namespace {

// Of two copies of one curve, the whole one with the most steps; the first
// when they are alike.
bool Better(const sLightCurve& a, const sLightCurve& b) {
    // A whole curve of 8 steps beats a partial one of 12; the step count decides only between two
    // of a kind.
    if (a.partial != b.partial)
        return !a.partial;
    return a.steps.size() > b.steps.size();
}

}  // namespace

// A curve that a recording begins inside, where the curve before it in time
// (from another recording) runs past its first step: the same curve.
void DropCoveredLightCurveTails(std::map<std::string, sHeldCurve>& held) {
    for (auto it = held.begin(); it != held.end();) {
        const sLightCurve& c = it->second.curve;
        // The times are UTC text of one form, so comparing them as text compares them in time. A
        // tail starting 11:47:30 goes when the curve before it ends 11:49:00 and stays when that
        // one ended 11:40:00. After an erase, std::prev gives the last curve kept, so several
        // tails can fall to the same curve.
        const bool tail = c.number == 0 && it != held.begin() &&
                          std::prev(it)->second.curve.end >= c.start;
        it = tail ? held.erase(it) : std::next(it);
    }
}

void HoldLightCurves(const std::vector<sLightCurve>& curves, const sArchivedRecording* r,
                     std::map<std::string, sHeldCurve>& held) {
    for (const sLightCurve& c : curves) {
        // try_emplace leaves a curve already held untouched. The recording is held by pointer, so
        // the recordings must outlive the map.
        auto [at, added] = held.try_emplace(c.start, sHeldCurve{c, r});
        if (!added && Better(c, at->second.curve))
            at->second = sHeldCurve{c, r};
    }
}

bool RecordingLightCurves(const std::string& dir, const sArchivedRecording& r,
                          std::vector<sLightCurve>& curves,
                          const std::function<void(const std::string&)>& report) {
    const std::string name = dir + "/" + r.row.path;
    if (!IsArchivePath(r.row.path)) {
        report(name + ": not a file of the archive");
        return false;
    }
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report(name + ": " + std::strerror(errno));
        return false;
    }
    // ReadLightCurves leaves the descriptor open, so it is closed here. Curves read before a
    // failure stay in `curves`.
    const bool ok = ReadLightCurves(
        fd, name, [&](const sLightCurve& c) { curves.push_back(c); }, report);
    ::close(fd);
    return ok;
}

bool DeviceLightCurves(const std::string& dir, const std::vector<const sArchivedRecording*>& device,
                       std::map<std::string, sHeldCurve>& held,
                       const std::function<void(const std::string&)>& report) {
    bool ok = true;
    for (const sArchivedRecording* r : device) {
        std::vector<sLightCurve> curves;
        // The call stands before `&& ok` so that a failed recording does not keep the later ones
        // from being read.
        ok = RecordingLightCurves(dir, *r, curves, report) && ok;
        HoldLightCurves(curves, r, held);
    }
    // Waits for all recordings, since the curve that covers a tail may come from any of them.
    DropCoveredLightCurveTails(held);
    return ok;
}

int ExportArchiveLightCurves(const std::string& dir, const std::vector<sArchivedRecording>& all,
                             const sArchiveSelection& selection, const cLightCurveTable& table,
                             std::string& out, const std::function<void()>& flush) {
    table.AppendHeader(out);
    bool clean = true;
    const auto report = [](const std::string& problem) {
        std::fprintf(stderr, "%s\n", problem.c_str());
    };
    ForEachDevice(
        SelectRecordings(all, selection), [&](std::vector<const sArchivedRecording*> device) {
            std::map<std::string, sHeldCurve> held;
            clean = DeviceLightCurves(dir, device, held, report) && clean;
            for (const auto& [start, h] : held) {
                int64_t t = 0;
                // Both bounds are inclusive and apply to the start alone: a curve starting exactly
                // at --until is listed with all its steps. A start that does not convert to
                // seconds is not filtered out.
                if (RecordSeconds(start.c_str(), t) &&
                    ((selection.hasSince && t < selection.since) ||
                     (selection.hasUntil && t > selection.until)))
                    continue;
                table.AppendRow(
                    {h.recording->row.key.station, h.recording->device, h.recording->file}, h.curve,
                    out);
                flush();
            }
        });
    // Bad lines change the exit code, not the table: rows from the readable ones have been written
    // by now.
    return clean ? kArchiveExportOk : kArchiveExportBadLines;
}
