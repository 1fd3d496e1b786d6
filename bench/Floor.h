#pragma once

#include <string>
#include <vector>

namespace quill::bench {

struct FloorRow
{
    std::string name, date, time, from, subject;
};

// The least that listing a folder costs: readdir, lstat to keep regular
// files not beginning with ".", strcasecmp order, and for every file open,
// read its first 4 KiB, close, and cut the four fields by byte positions.
std::vector<FloorRow> FloorListing(const std::string &folder);

// The first half of FloorListing alone (readdir, lstat of every entry, the
// names sorted), no file read: the least a listing costs that knows every
// summary already and only checks that each file is still the one it knew.
std::vector<std::string> StatFloorListing(const std::string &folder);

} // namespace quill::bench
