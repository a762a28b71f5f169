// A small OMF-86 reader for the tests: splits a module into its records,
// checks every length and checksum, and decodes the records tasm writes, so
// tests can say what an object holds without trusting the writer.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace omftest {

struct Segdef {
    std::string name, classname;
    int align = 0, combine = 0;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> image;  // LEDATA bytes laid out by offset
    std::vector<bool> written;        // which bytes some LEDATA covered
};

struct Fixup {
    int segment = 0;          // 1-based segment of the LEDATA it follows
    std::uint32_t offset = 0; // of the location in that segment
    int location = 0;
    bool selfrelative = false;
    int frame = 0, framedatum = 0, target = 0, targetdatum = 0;
    bool hasdisplacement = false;
    std::int64_t displacement = 0;
};

struct Public {
    std::string name;
    int group = 0, segment = 0;
    std::uint32_t offset = 0;
};

struct Module {
    std::string error;                   // first structural problem, empty when sound
    std::vector<std::uint8_t> types;     // record types in order
    std::string theadr;
    std::vector<std::pair<int, std::string>> comments;  // class, text
    std::vector<std::string> lnames;     // 1-based in OMF; index 0 here is name 1
    std::vector<Segdef> segments;
    std::map<std::string, std::vector<int>> groups;  // name -> segment indices
    std::vector<std::string> externs;
    std::vector<Public> publics;
    std::vector<Fixup> fixups;
    int modtype = -1;
    int startframe = 0, startframedatum = 0, starttarget = 0, starttargetdatum = 0;
    std::uint32_t startoffset = 0;
};

Module read(const std::vector<std::uint8_t>& bytes);

}  // namespace omftest
