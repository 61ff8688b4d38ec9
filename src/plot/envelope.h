// A min/max envelope of a series over a fixed range of x: one column per pixel,
// each keeping the smallest and largest value that fell into it, so a plot of
// any length reaches the plotting library as at most two points per column
// and a single spike still shows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

class cEnvelope {
  public:
    cEnvelope(double x0, double x1, size_t columns)
        : x0_(x0), x1_(x1 > x0 ? x1 : x0 + 1), lo_(columns), hi_(columns), has_(columns, false) {}

    void Add(double x, double y) {
        const size_t n = has_.size();
        double at = (x - x0_) / (x1_ - x0_) * static_cast<double>(n);
        size_t c = at <= 0 ? 0 : static_cast<size_t>(at);
        if (c >= n)
            c = n - 1;
        if (!has_[c]) {
            has_[c] = true;
            lo_[c] = hi_[c] = y;
        } else {
            lo_[c] = std::min(lo_[c], y);
            hi_[c] = std::max(hi_[c], y);
        }
    }

    size_t Columns() const { return has_.size(); }
    bool Has(size_t c) const { return has_[c]; }
    double Low(size_t c) const { return lo_[c]; }
    double High(size_t c) const { return hi_[c]; }
    // The x in the middle of column c.
    double X(size_t c) const {
        return x0_ +
               (x1_ - x0_) * (static_cast<double>(c) + 0.5) / static_cast<double>(has_.size());
    }

  private:
    double x0_, x1_;
    std::vector<double> lo_, hi_;
    std::vector<bool> has_;
};
