// What the update knows about each controller that has a bootloader
// procedure: one row per controller, read both by the page division of an
// image and by the one procedure that writes it.
#pragma once

#include <cstddef>

// Page numbers travel in two bytes; numbers from 0x7fff on belong to the
// erase commands ("P7fff", "Pffff"), so a page command carries pages 0 to
// 0x7ffe.
constexpr size_t kBusPageNumberLimit = 0x7fff;

// Pages numbered from 0 that a page command can carry in `numberBytes` bytes
// of page number when the numbers from `firstReserved` on are other
// commands'. The one rule for bus bootloaders and sensor bootloaders alike.
constexpr size_t PagesAddressable(int numberBytes, size_t firstReserved) {
    const size_t numbers = size_t{1} << (8 * numberBytes);
    return numbers < firstReserved ? numbers : firstReserved;
}

enum class eEraseCommand {
    kRevision,    // "P7fff" and the firmware revision
    kPlain,       // "P7fff" alone
    kEraseBlock,  // "Pffff" and the header's 16-byte erase parameter block
};

enum class eClosing {
    kInfoRecord,  // "WW" and the information record
    kPage,        // one more page command: the vector page, or page 0
};

enum class eCountLine { kNone, kLoopPages, kImagePages };

// A bus job's polls (kComtimeoutPolls: the run's page-write poll count) and
// tries.
constexpr int kComtimeoutPolls = -1;
struct sJobSize {
    int polls;
    int tries;
};

struct sGeometryRow {
    size_t headerLength;
    size_t pageSize;
    bool lastPartialPage;  // an incomplete last page is written too
    size_t maxPages;       // the largest image the page numbers and the flash take
};

struct sEraseRow {
    const char* line;
    eEraseCommand command;
    const char* failure;
    eCountLine countLine;  // the "<n> pages to write" line after the erase
};

// Loop page i goes out as page i + numberOffset.
struct sPageRow {
    bool rawPages;  // pages up to the last one that holds data, of 0 to 363
    int numberOffset;
    const char* progressLine;   // every tenth page, followed by its number
    bool progressOverLastPage;  // status i*100/last loop page instead of /pages
    sJobSize job;
    const char* failure;      // followed by the number and " failed!"
    int failureNumberOffset;  // the number shown is the page number plus this
};

// The information record, or the last data page written last as page
// `number`.
struct sClosingRow {
    eClosing kind;
    const char* line;
    int number;
    sJobSize job;
    const char* failure;
};

// Restart: "E" to the bootloader, then "V" to the application.
struct sStartRow {
    const char* line;
    int attempts;
    bool atAddressZero;     // the application comes back at address 0
    bool identityAnswer;    // the check needs "V" at answer position 2
    const char* bootState;  // the state that shows the bootloader still runs
    const char* failure;
    bool failureFails;  // false: reported, but the update counts as done
};

struct sController {
    const char* name;
    int codes[5];  // controller codes of image headers (0: none); -1 the raw image
    // The bootloader answers where the crypted entry found it (else at 255).
    bool atEntryAddress;
    bool fastRate;  // -ff may raise the line rate for the transfer
    sGeometryRow geometry;
    sEraseRow erase;
    sPageRow page;
    sClosingRow closing;
    sStartRow start;
};

// The row of controller code `code` (of the raw image with `raw`); null for
// codes without a bootloader procedure.
const sController* ControllerOf(int code, bool raw = false);
