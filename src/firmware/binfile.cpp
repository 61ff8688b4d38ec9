#include "firmware/binfile.h"

#include <fstream>
#include <iterator>

#include "protocol/tools.h"

bool ReadBinfile(const std::string& name, std::string& bytes) {
    std::ifstream in(name, std::ios::binary);
    if (!in.is_open())
        return false;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A folder opens on Linux but cannot be read.
    if (in.bad())
        return false;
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

int ByteAt(const std::string& bytes, size_t offset) {
    return offset < bytes.size() ? static_cast<uint8_t>(bytes[offset]) : 0;
}

uint32_t BigEndian(const std::string& bytes, size_t offset, int width) {
    uint32_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | ByteAt(bytes, offset + i);
    return value;
}

}  // namespace

sImageHeader ReadHeader(const std::string& image) {
    sImageHeader header;
    header.controller = ByteAt(image, 2);
    header.deviceType = ByteAt(image, 4);
    header.revision = ByteAt(image, 5);
    header.svn = static_cast<int>(BigEndian(image, 6, 2));
    header.buildTime = BigEndian(image, 8, 4);
    header.subType = ByteAt(image, 12);
    return header;
}

sImageGeometry GeometryOf(int controller, size_t length) {
    sImageGeometry g;
    if (controller == kMcuMsp1611 || controller == kMcuMsp1612) {
        g = {true, 16, 128, 0, 0};
    } else if (controller == kMcuMega128) {
        g = {true, 16, 256, 0, 0};
    } else if (IsXmega(controller)) {
        g = {true, 32, 128, 0, 0};
    } else {
        return g;
    }
    g.dataLength = length > g.headerLength ? length - g.headerLength : 0;
    g.pages = g.dataLength / g.pageSize;
    // The controller-2 bootloader takes the last, incomplete page too.
    if (controller == kMcuMega128 && g.dataLength % g.pageSize != 0)
        ++g.pages;
    return g;
}

std::string PageBytes(const std::string& image, size_t offset, size_t size) {
    std::string page(size, '\xff');
    if (offset < image.size())
        image.copy(&page[0], std::min(size, image.size() - offset), offset);
    return page;
}

std::string HexText(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) text += itoh(static_cast<uint8_t>(c));
    return text;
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
        const std::string section = file.substr(offset, length);
        if (!found && ByteAt(section, 4) == deviceType && section.size() > 12 &&
            ByteAt(section, 12) == subType) {
            found = true;
            image = section;
        }
        offset += length;
    }
    return true;
}
