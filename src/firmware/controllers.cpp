#include "firmware/controllers.h"

namespace {

// The MSP430 images end with the vector page, written last under its own
// number; the data pages lie below it, which bounds the image.
constexpr int kVectors1611 = 0x017f;
constexpr int kVectors1612 = 0x01b5;
constexpr auto kRevision = eEraseCommand::kRevision;
constexpr int kComtimeout = kComtimeoutPolls;

// clang-format off

// The two MSP430 controllers differ only in their vector page.
constexpr sController Msp430(const char* name, int code, int vectors) {
    return {name, {code}, false, false,
            {16, 128, false, static_cast<size_t>(vectors) + 1},
            {"erasing flash memory", kRevision, "error: erasing of flash memory failed",
             eCountLine::kNone},
            {false, 0, "write page ", false, {kComtimeout, 1}, "error: writing of page ", 1},
            {eClosing::kPage, "write reset vectors", vectors, {10, 3},
             "error: writing of reset vectors failed!"},
            {"execute main application", 3, false, true, "01",
             "error: failed to execute main application or address problem", true}};
}

const sController kControllers[] = {
    {"xmega", {8, 11, 12, 13, 14}, true, true,
     {32, 128, false, kBusPageNumberLimit},
     {"erasing flash memory", eEraseCommand::kEraseBlock,
      "ERROR: erasing of flash memory failed", eCountLine::kNone},
     {false, 0, "write page ", false, {25, 1}, "ERROR: writing of page ", 1},
     {eClosing::kInfoRecord, "writing info", 0, {25, 1}, "ERROR: writing of info failed!"},
     {"execute main application", 10, false, true, "01",
      "ERROR: failed to execute main application or address problem", true}},

    Msp430("msp430f1611", 1, kVectors1611),
    Msp430("msp430f1612", 7, kVectors1612),

    // Data page k goes out as page k+1, the last data page last as page 0;
    // the restarted application answers at address 0.
    {"mega128", {2}, false, false,
     {16, 256, true, kBusPageNumberLimit},
     {"Erase Flash Memory", kRevision, "ERROR: erasing of flash memory failed",
      eCountLine::kImagePages},
     {false, 1, "Write page ", false, {kComtimeout, 1}, "Writing of page ", -1},
     {eClosing::kPage, "Write page 0", 0, {kComtimeout, 1}, "Writing of page 0 failed!"},
     {"Execute main application", 3, true, false, "00", "Failed to execute main application",
      false}},

    // The raw image: the 384 pages of the MSP430F1611 flash without header;
    // the last one holds the vectors.
    {"raw", {-1}, false, false,
     {0, 128, false, kVectors1611 + 1},
     {"erasing flash memory", eEraseCommand::kPlain, "error: erasing of flash memory failed",
      eCountLine::kLoopPages},
     {true, 0, "write page ", true, {10, 3}, "error: writing of page ", 0},
     {eClosing::kPage, "write reset vectors", kVectors1611, {10, 3},
      "error: writing of reset vectors failed!"},
     {"execute main application", 3, false, false, "00",
      "error: failed to execute main application or address problem", true}},
};
// clang-format on

}  // namespace

const sController* ControllerOf(int code, bool raw) {
    const int wanted = raw ? -1 : code;
    for (const sController& row : kControllers) {
        for (const int c : row.codes) {
            if (c == wanted && c != 0)
                return &row;
        }
    }
    return nullptr;
}
