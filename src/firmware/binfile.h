// Firmware files ("binfiles"): the three layouts, the image header, the pages
// of each controller and the sections of a multi-image container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A raw image: exactly this long, no header, 384 pages of 128 bytes for the
// controller-1 bootloader.
constexpr size_t kRawImageSize = 49152;
constexpr size_t kRawPageSize = 128;
// The last page that the raw image's page loop may write.
constexpr size_t kRawLastDataPage = 363;

// Controller codes of image headers.
enum : int {
    kMcuMsp1611 = 1,
    kMcuSensorUncrypted = 0x81,
    kMcuSensorCrypted = 0x82,
};

enum class eBinLayout { kRaw, kContainer, kSingle };

// No firmware file is larger: the largest single image (32 767 pages of 128
// bytes and a header, or a sensor image of 65 535 pages of 64 bytes) takes 4
// MiB, a container holds a few of them.
constexpr size_t kMaxBinfileSize = 16u << 20;

// Reads the whole file, once a run: every step of the update works on these
// bytes. False when it cannot be opened or read, is no regular file (a FIFO,
// a device), or is larger than kMaxBinfileSize, with `why` saying which in the
// system's words where it has them ("No such file or directory", "Is a
// directory"); never more than kMaxBinfileSize + 1 bytes are read.
bool ReadBinfile(const std::string& name, std::string& bytes, std::string& why);

// Raw by length first, then the container magic "MCBF", else a single image.
eBinLayout LayoutOf(const std::string& file);

bool IsXmega(int controller);
bool IsSensorController(int controller);

// The image header fields the update reads (big-endian numbers). Bytes that
// the image does not hold read as 0.
struct sImageHeader {
    int controller = 0;
    int deviceType = 0;
    int revision = 0;
    int svn = 0;
    uint32_t buildTime = 0;
    int subType = 0;
};
sImageHeader ReadHeader(std::string_view image);

// How a bus device's image of controller `controller` (the raw image with
// `raw`) and `length` bytes divides into pages. `known` is false for
// controllers without a bootloader procedure (sensor images included).
struct sImageGeometry {
    bool known = false;
    size_t headerLength = 0;
    size_t pageSize = 0;
    size_t dataLength = 0;  // length minus header; 0 when the image is shorter
    size_t pages = 0;
    size_t maxPages = 0;  // the most pages the controller's bootloader takes
};
sImageGeometry GeometryOf(int controller, size_t length, bool raw = false);

// Lower-case hexadecimal, two digits a byte.
std::string HexText(const std::string& bytes);

// Appends the `size` bytes of `image` from `offset` to `text` as lower-case
// hexadecimal; bytes past the end read as 0xFF, the value of erased flash.
void AppendPageHex(std::string& text, const std::string& image, size_t offset, size_t size);

// Walks the sections of a container. Returns false when a section's length
// field or body runs past the end of the file. Otherwise `found` tells whether
// a section's image has device type `deviceType` (image byte 4) and sub device
// type `subType` (image byte 12); `image` is then the first such image.
bool FindSection(const std::string& file, int deviceType, int subType, bool& found,
                 std::string& image);
