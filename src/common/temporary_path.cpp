/*
 * Builds the name of a writer's temporary and reads the process id back from such a name; both
 * rely on the same prefix.
 */
#include "common/temporary_path.h"

#include <cctype>
#include <climits>
#include <cstdlib>

namespace {

const char kPrefix[] = ".vondrel-tmp-";

}  // namespace

std::string TemporaryPath(const std::string& path, long pid) {
    const size_t slash = path.rfind('/');
    // The slash stays with the folder: "/a/b.prom" for process 7 gives
    // "/a/.vondrel-tmp-7-b.prom.part".
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + kPrefix + std::to_string(pid) + "-" + name + ".part";
}

long TemporaryWriter(const std::string& name) {
    if (name.compare(0, sizeof kPrefix - 1, kPrefix) != 0)
        return 0;
    const char* digits = name.c_str() + sizeof kPrefix - 1;
    // strtol alone would also accept blanks or a sign here.
    if (!std::isdigit(static_cast<unsigned char>(*digits)))
        return 0;
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    return *end == '-' && pid > 0 && pid <= INT_MAX ? pid : 0;
}
