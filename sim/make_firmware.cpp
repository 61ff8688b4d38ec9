// vondrel-mkfw: writes a firmware file with deterministic data, for updates
// against vondrel-sim.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "firmware_image.h"

namespace {

const char* const kUsage =
    "usage: vondrel-mkfw [--controller N] [--type N] [--subtype N] [--revision N]\n"
    "                    [--svn N] [--build SECONDS] [--size BYTES] [--seed N] FILE\n"
    "  writes an image with header; numbers are decimal or 0x-hexadecimal;\n"
    "  --size is the data length after the header (default 512)\n";

// Base 0 lets the prefix choose the notation: "512" gives 512 and "0x10" gives 16. The end pointer
// exposes trailing text, as in "12k". Empty text needs its own test, because there the end pointer
// also stands on the terminator, and a leading minus is refused because strtoul would negate the
// number into a large unsigned one.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long& value) {
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 0);
    return !text.empty() && text[0] != '-' && *end == '\0' && value <= max;
}

}  // namespace

int main(int argc, char** argv) {
    sim::sImageFields fields;
    std::string out;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version" || arg == "-V") {
            std::fputs("vondrel-mkfw " VONDREL_VERSION "\n", stdout);
            return 0;
        }
        unsigned long value = 0;
        // Anything that doesn't begin with two dashes is the output file, and only one is
        // accepted.
        const bool numeric = arg.compare(0, 2, "--") == 0;
        if (!numeric) {
            if (!out.empty()) {
                std::fputs(kUsage, stdout);
                return 2;
            }
            out = arg;
            continue;
        }
        // These three take a full 32-bit number; the other options are parsed with a limit of
        // 0xffff.
        const bool isSize = arg == "--size" || arg == "--build" || arg == "--seed";
        if (i + 1 >= args.size() ||
            !ParseNumber(args[i + 1], isSize ? 0xffffffffUL : 0xffffUL, value)) {
            std::fputs(kUsage, stdout);
            return 2;
        }
        ++i;
        // The byte-sized fields repeat their limit in the condition. "--type 300" passes
        // ParseNumber, matches no branch and ends in the usage text with exit code 2.
        if (arg == "--controller" && value <= 255) {
            fields.controller = static_cast<int>(value);
        } else if (arg == "--type" && value <= 255) {
            fields.deviceType = static_cast<int>(value);
        } else if (arg == "--subtype" && value <= 255) {
            fields.subType = static_cast<int>(value);
        } else if (arg == "--revision" && value <= 255) {
            fields.revision = static_cast<int>(value);
        } else if (arg == "--svn") {
            fields.svn = static_cast<int>(value);
        } else if (arg == "--build") {
            fields.buildTime = static_cast<uint32_t>(value);
        } else if (arg == "--size") {
            fields.dataLength = value;
        } else if (arg == "--seed") {
            fields.seed = static_cast<uint32_t>(value);
        } else {
            std::fputs(kUsage, stdout);
            return 2;
        }
    }
    if (out.empty()) {
        std::fputs(kUsage, stdout);
        return 2;
    }
    const std::string image = sim::BuildImage(fields);
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(image.data(), static_cast<std::streamsize>(image.size()));
    // Closing first flushes the buffered data, so the one test below covers a failed open, a
    // failed write and a failed flush, such as on a full disk.
    file.close();
    if (!file) {
        std::printf("error: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
