// vondrel-export --light-curves: one row per rapid light curve of the data
// files or of an archive, with the parameters of its fit.
//
// A curve is the run of records between a light-curve start and end marker.
// Its identity is the time of its first step: recordings of one device that
// overlap hold the same curve under the same start, and an archive lists it
// once. A file that begins inside a curve (an end marker before any start)
// holds only its last steps: that curve is partial and gets no fit.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "curves/light_curve_fit.h"
#include "data/data_file_reader.h"
#include "export/archive_export.h"
#include "export/archive_records.h"
#include "export/record_export.h"

struct sLightCurve {
    int number = 0;     // the file's light_curve number (from 1); 0 for a curve it begins inside
    std::string start;  // the first step's time, "2024-05-01T11:46:10Z"
    std::string end;    // the last step's time
    bool partial = false;
    std::vector<sCurveStep> steps;
};

// Gathers the curves of one data file as its lines are read, in order.
class cLightCurveCollector {
  public:
    using tDone = std::function<void(const sLightCurve&)>;
    // The reader's current line; `done` gets the curve that it ends.
    void Take(const cDataFileReader& reader, const tDone& done);
    // The end of the file: a curve left open (the file was cut) is handed
    // over as partial.
    void Finish(const tDone& done);
    // How many records are held as the possible tail of a curve that the
    // file begins inside: until a marker or too many records decide that.
    size_t Held() const { return markerSeen_ ? 0 : leading_.steps.size(); }

  private:
    void AddStep(const cDataLine& line, sLightCurve& curve);

    sLightCurve current_;
    bool open_ = false;
    bool markerSeen_ = false;  // a light-curve marker came before in the file
    sLightCurve leading_;      // the records before the first marker
};

// The table of curves: its columns (the archive's station, device and file,
// or the source file, first) and one row per fitted curve.
class cLightCurveTable {
  public:
    cLightCurveTable(eExportFormat format, eCurveModel model, bool archive);
    void AppendHeader(std::string& out) const;
    // `where`: the source file, or the station, device and file.
    void AppendRow(const std::vector<std::string>& where, const sLightCurve& curve,
                   std::string& out) const;
    // The row's cells by column: the curve fitted.
    void Cells(const std::vector<std::string>& where, const sLightCurve& curve,
               std::vector<cCell>& cells) const;
    const std::vector<cExportColumn>& Columns() const { return columns_; }
    eCurveModel Model() const { return model_; }

  private:
    eExportFormat format_;
    eCurveModel model_;
    std::vector<cExportColumn> columns_;
};

// The curves of one data file (an open descriptor) in file order; problems
// go to `report` as "NAME:LINE: reason". False when a line or the file could
// not be read.
bool ReadLightCurves(int fd, const std::string& name,
                     const std::function<void(const sLightCurve&)>& each,
                     const std::function<void(const std::string&)>& report);

// One curve of a device and the recording it is taken from.
struct sHeldCurve {
    sLightCurve curve;
    const sArchivedRecording* recording = nullptr;
};

// The curves of one recording of an archive, in file order. Problems go to
// `report`; false when a line or the file could not be read.
bool RecordingLightCurves(const std::string& dir, const sArchivedRecording& r,
                          std::vector<sLightCurve>& curves,
                          const std::function<void(const std::string&)>& report);

// The curves of a device, each once, by start time: of the recordings that
// hold a curve, the one with it whole and the most steps (the first, in the
// device's order of recordings, when they are alike). HoldLightCurves adds a
// recording's curves; once all are in, DropCoveredLightCurveTails leaves out
// the tail of a curve that a recording begins inside where another recording
// holds that curve from its start.
void HoldLightCurves(const std::vector<sLightCurve>& curves, const sArchivedRecording* r,
                     std::map<std::string, sHeldCurve>& held);
void DropCoveredLightCurveTails(std::map<std::string, sHeldCurve>& held);

// The curves of one device's recordings (of one station and device, by start
// time), held as above. Problems go to `report`; false when a line or file
// could not be read.
bool DeviceLightCurves(const std::string& dir, const std::vector<const sArchivedRecording*>& device,
                       std::map<std::string, sHeldCurve>& held,
                       const std::function<void(const std::string&)>& report);

// The curve table of the recordings of an archive chosen by `selection`
// (its period applies to the curves' start), each curve once per device:
// of the recordings that hold a curve, the one with it whole and the most
// steps; the tail of a curve that a recording begins inside is left out
// where another recording holds that curve from its start. Returns an exit
// code of the archive export.
int ExportArchiveLightCurves(const std::string& dir, const std::vector<sArchivedRecording>& all,
                             const sArchiveSelection& selection, const cLightCurveTable& table,
                             std::string& out, const std::function<void()>& flush);
