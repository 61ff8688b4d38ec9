#include "firmware/binfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "firmware/controllers.h"
#include "protocol/frame_codecs.h"

bool ReadBinfile(const std::string& name, std::string& bytes, std::string& why) {
    // Not blocking at the open: a FIFO without a writer would wait for ever.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat info {};
    // Only a regular file is a firmware file: a FIFO, a terminal or a device
    // such as /dev/zero is refused before a byte is read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        why = S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        ::close(fd);
        return false;
    }
    // Never more than one byte past the largest firmware file, whatever the
    // file's size says (or becomes while it is read).
    const size_t limit = kMaxBinfileSize + 1;
    std::string content;
    content.reserve(std::min(limit, static_cast<size_t>(std::max<off_t>(info.st_size, 0)) + 1));
    char buffer[65536];
    while (content.size() < limit) {
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - content.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            why = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (content.size() > kMaxBinfileSize) {
        why = "larger than " + std::to_string(kMaxBinfileSize) + " bytes";
        return false;
    }
    bytes.swap(content);
    return true;
}

eBinLayout LayoutOf(const std::string& file) {
    if (file.size() == kRawImageSize)
        return eBinLayout::kRaw;
    if (file.compare(0, 4, "MCBF") == 0)
        return eBinLayout::kContainer;
    return eBinLayout::kSingle;
}

bool IsXmega(int controller) {
    return controller == 8 || (controller >= 11 && controller <= 14);
}

bool IsSensorController(int controller) {
    return controller == kMcuSensorUncrypted || controller == kMcuSensorCrypted;
}

namespace {

int ByteAt(std::string_view bytes, size_t offset) {
    return offset < bytes.size() ? static_cast<uint8_t>(bytes[offset]) : 0;
}

uint32_t BigEndian(std::string_view bytes, size_t offset, int width) {
    uint32_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | ByteAt(bytes, offset + i);
    return value;
}

// The lower-case digit of `nibble` (0-15), by arithmetic: pages are written a
// digit at a time, and a table look-up or a comparison would cost a call per
// digit in the instrumented fuzz build.
char LowerHexDigit(uint32_t nibble) {
    return static_cast<char>('0' + nibble + 39 * ((nibble + 6) >> 4));
}

}  // namespace

sImageHeader ReadHeader(std::string_view image) {
    sImageHeader header;
    header.controller = ByteAt(image, 2);
    header.deviceType = ByteAt(image, 4);
    header.revision = ByteAt(image, 5);
    header.svn = static_cast<int>(BigEndian(image, 6, 2));
    header.buildTime = BigEndian(image, 8, 4);
    header.subType = ByteAt(image, 12);
    return header;
}

sImageGeometry GeometryOf(int controller, size_t length, bool raw) {
    sImageGeometry g;
    const sController* row = ControllerOf(controller, raw);
    if (!row)
        return g;
    g.known = true;
    g.headerLength = row->geometry.headerLength;
    g.pageSize = row->geometry.pageSize;
    g.maxPages = row->geometry.maxPages;
    g.dataLength = length > g.headerLength ? length - g.headerLength : 0;
    g.pages = g.dataLength / g.pageSize;
    if (row->geometry.lastPartialPage && g.dataLength % g.pageSize != 0)
        ++g.pages;
    return g;
}

std::string HexText(const std::string& bytes) {
    std::string text;
    AppendPageHex(text, bytes, 0, bytes.size());
    return text;
}

void AppendPageHex(std::string& text, const std::string& image, size_t offset, size_t size) {
    const size_t from = std::min(offset, image.size());
    const std::string_view present = std::string_view(image).substr(from, size);
    const size_t start = text.size();
    // Past the end of the image: erased flash, "ff" a byte.
    text.resize(start + 2 * size, 'f');
    char* out = text.data() + start;
    for (const char c : present) {
        const auto b = static_cast<uint32_t>(static_cast<unsigned char>(c));
        out[0] = LowerHexDigit(b >> 4);
        out[1] = LowerHexDigit(b & 15u);
        out += 2;
    }
}

bool FindSection(const std::string& file, int deviceType, int subType, bool& found,
                 std::string& image) {
    found = false;
    size_t offset = 4;
    while (offset < file.size()) {
        if (file.size() - offset < 4)
            return false;
        const uint32_t length = BigEndian(file, offset, 4);
        offset += 4;
        if (length > file.size() - offset)
            return false;
        // Looked at in place; only the section chosen is copied.
        const std::string_view section = std::string_view(file).substr(offset, length);
        if (!found && ByteAt(section, 4) == deviceType && section.size() > 12 &&
            ByteAt(section, 12) == subType) {
            found = true;
            image.assign(section.data(), section.size());
        }
        offset += length;
    }
    return true;
}
