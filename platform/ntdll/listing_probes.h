// What the tests and benchmarks of directory listings look at, and only
// they: these functions exist in the test build of the listings
// (vopa_listing_probes, compiled with VOPA_LISTING_PROBES), which a test
// links before the platform. The program itself has none of them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "ntdll/ntdll.h"

struct stat;

namespace vopa::probes {

// How many times a directory was read, and the memory that this process's
// listings hold.
unsigned long directory_reads();
size_t listing_memory();
// Ends a run as the end of a process does (the kept file written when the
// run has anything to add), then forgets everything read, so that the next
// lookup starts as a new process would.
void end_run();
// The same without the write: as a run killed before its end.
void forget_listings();
// Forgets the kept file as read (forget_listings does, with the rest).
void forget_kept_file();

// One listing of a kept file as a test writes it: the directory it claims,
// its times, and its entries and names exactly as given, however wrong.
struct kept_record_image {
    uint64_t dev = 0, ino = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0;
    int64_t ctime_sec = 0, ctime_nsec = 0;
    int64_t read_sec = 0, read_nsec = 0;
    std::vector<directory_listing::entry> entries;
    std::string names;
};
// A record for the directory st describes, read an hour after its last
// change, holding names as a directory's listing would.
kept_record_image record_for(const struct stat &st, const std::vector<std::string> &names);
// The entries that a listing of names, laid one after the other with a
// '\0' after each, has.
std::vector<directory_listing::entry> entries_of(std::string_view names);
// The kept file of these listings, with the offsets and checksums that make
// it whole.
std::string kept_file_image(const std::vector<kept_record_image> &records);
// Any bytes made a kept file: its header, and the checksums of its records
// where their offsets lie within it, set to fit, so that only the checks
// after the checksums judge it.
std::string sealed_kept_file(std::string bytes);
// The size of the kept file's header and of a record in its table.
size_t kept_header_bytes();
size_t kept_record_bytes();
// The kept file's checksum of bytes: by the processor's instruction where
// it has one (and by_tables is false), otherwise by tables. Both give the
// same, so that a file written on one machine holds on another.
uint64_t kept_checksum(std::string_view bytes, uint64_t seed, bool by_tables);
bool kept_checksum_by_instruction();

} // namespace vopa::probes
