// Test helper: records how it was started. Writes its working directory,
// its open descriptors, its session and its arguments (as hex, byte-exact)
// to the file named by QUILL_RECORD, atomically, so the test sees either
// nothing or all of it.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <limits.h>
#include <string>
#include <unistd.h>

namespace {

std::string Hex(const char *bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes); *p; ++p) {
        out += digits[*p >> 4];
        out += digits[*p & 15];
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    const char *target = std::getenv("QUILL_RECORD");
    if (!target)
        return 2;

    std::string fds;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (const dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir))
                continue;
            fds += fds.empty() ? "" : ",";
            fds += entry->d_name;
        }
        ::closedir(dir);
    }
    char cwd[PATH_MAX] = {};
    if (!::getcwd(cwd, sizeof cwd))
        return 3;

    std::string record = "cwd=" + Hex(cwd) + "\n";
    record += "fds=" + fds + "\n";
    record += "session=" + std::to_string(::getsid(0)) + "\n";
    for (int i = 1; i < argc; ++i)
        record += "arg=" + Hex(argv[i]) + "\n";

    const std::string part = std::string(target) + ".part";
    FILE *file = std::fopen(part.c_str(), "wb");
    if (!file)
        return 4;
    const bool written = std::fwrite(record.data(), 1, record.size(), file) == record.size();
    if (std::fclose(file) != 0 || !written)
        return 5;
    return std::rename(part.c_str(), target) == 0 ? 0 : 6;
}
