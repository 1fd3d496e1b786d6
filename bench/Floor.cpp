/*
 * Lists a folder's regular files, skipping names that begin with ".", in case-insensitive order.
 * FloorListing then also opens each of them, reads its first 4 KiB and cuts the fields of its row
 * out of the first five lines by fixed byte ranges. StatFloorListing does the listing alone, and
 * FloorListing calls it before reading anything.
 */
#include "Floor.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::bench {

namespace {

// Returns the bytes of line from index from up to index to, with to clamped to the line's end and
// an empty string when from is past it; cut("abcdefghij", 7, 15) gives "hij".
std::string cut(const std::string &line, size_t from, size_t to)
{
    if (from >= line.size())
        return {};
    return line.substr(from, std::min(to, line.size()) - from);
}

} // namespace

std::vector<std::string> StatFloorListing(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir)) {
            // Skips ".", ".." and every other name that begins with a dot.
            if (entry->d_name[0] == '.')
                continue;
            struct stat info;
            const std::string path = folder + '/' + entry->d_name;
            // lstat does not follow links, so a link to a file is not listed, and an entry that
            // cannot be stat'ed is dropped.
            if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
                names.emplace_back(entry->d_name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    return names;
}

std::vector<FloorRow> FloorListing(const std::string &folder)
{
    const std::vector<std::string> names = StatFloorListing(folder);
    std::vector<FloorRow> rows;
    rows.reserve(names.size());
    char buffer[4096];
    for (const std::string &name : names) {
        const int fd = open((folder + '/' + name).c_str(), O_RDONLY | O_CLOEXEC);
        // A file that cannot be opened, or a failed read (-1), leaves got at or below zero, so its
        // row carries only the name.
        ssize_t got = fd >= 0 ? read(fd, buffer, sizeof buffer) : 0;
        if (fd >= 0)
            close(fd);
        std::string lines[5];
        int line = 0;
        // CR, LF and CRLF each end one line; splitting stops after the fifth line or at the end of
        // the 4 KiB read.
        for (ssize_t i = 0; i < got && line < 5; ++i) {
            if (buffer[i] == '\r' || buffer[i] == '\n') {
                if (buffer[i] == '\r' && i + 1 < got && buffer[i + 1] == '\n')
                    ++i;
                ++line;
            } else {
                lines[line] += buffer[i];
            }
        }
        // The first line is padded with 22 spaces, so the 7..25 cut gives all 18 bytes whenever
        // that line holds at least 3; the subject runs from byte 10 of the fifth line to its end.
        rows.push_back({name, cut(lines[2], 7, 15), cut(lines[3], 7, 15),
                        cut(lines[0] + std::string(22, ' '), 7, 25), cut(lines[4], 10, std::string::npos)});
    }
    return rows;
}

} // namespace quill::bench
