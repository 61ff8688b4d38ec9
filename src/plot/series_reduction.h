// A series of a picture reduced as its points are read, so that the memory a
// picture takes does not grow with the length of the file: the points as they
// are up to a number that the picture's columns cannot tell apart, then the
// lowest and highest value of each slot of time (slots that double in width
// whenever more would be needed, so there are never more than a few per pixel
// column), with the spacings between the points counted by length for the
// drawing's gap rule. Drawn, a reduced series looks as the whole one: each
// pixel column shows the same lowest and highest value, and the line breaks
// where a slot lies further from the one before than the gap rule allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "plot/drawing.h"

class cReducedSeries {
  public:
    // `columns`: the most pixel columns the series may be drawn across.
    explicit cReducedSeries(size_t columns);

    // A measured value at time `t` (seconds), in any order.
    void Add(double t, double v);
    // The series to draw, named `name`; the points are moved out.
    cNamedSeries Take(const std::string& name);

  private:
    struct sSlot {
        double first, last;  // the times of the slot's earliest and latest point
        double lo, hi;
        bool used;
        // The widest spacing between the slot's own points, by the times on
        // either side: where the line may break inside the slot.
        double gapFrom, gapTo;
        double Gap() const { return gapTo - gapFrom; }
        void Merge(const sSlot& later);
    };
    void Reduce();
    void AddToSlot(double t, double v);
    void Widen();

    size_t most_;                 // points kept as they are, and slots at most
    std::vector<cPoint> points_;  // the points as they are, until there are too many
    bool reduced_ = false;
    double base_ = 0;                      // the time slot 0 begins at
    double width_ = 1;                     // seconds per slot
    int64_t firstSlot_ = 0;                // the number of slots_[0]
    std::deque<sSlot> slots_;              // from slot number firstSlot_ on
    std::map<int64_t, int64_t> spacings_;  // spacing in seconds: how often
    double previous_ = 0;
    bool any_ = false;
    cPoint latest_{0, 0};  // the point of the latest time
};
