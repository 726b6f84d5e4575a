// pe_mark: marks a PE image as one of the layer's builtin modules.
//
// usage: pe_mark image
//
// Writes the text "Vopa builtin DLL" at file offset 0x40, in the DOS header's
// stub area, and zero bytes from its end up to the PE header. The PE header
// offset at 0x3C and everything from the PE header on stay as they are; only
// the checksum changes, recomputed when the image carries one, since the DOS
// header is part of the checksummed file. The DOS stub program that the
// linker put there is overwritten: nothing runs these images under DOS.
//
// Runs on the build host, so it is plain standard C++ with no PE headers.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static const char marker[] = "Vopa builtin DLL";
static const size_t marker_offset = 0x40;
static const size_t lfanew_offset = 0x3c;
// From the start of the optional header; the same for PE32 and PE32+.
static const size_t checksum_field = 64;

static uint16_t get16(const std::vector<unsigned char> &b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}

static uint32_t get32(const std::vector<unsigned char> &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

static void put32(std::vector<unsigned char> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[at + i] = (unsigned char)(v >> (8 * i));
}

// The image checksum: a sum of the file's 16-bit little-endian words with
// the carries folded back in, plus the file length. The caller zeroes the
// checksum field first.
static uint32_t image_checksum(const std::vector<unsigned char> &b) {
    uint64_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 2) {
        uint32_t word = b[i];
        if (i + 1 < b.size())
            word |= uint32_t(b[i + 1]) << 8;
        sum += word;
        sum = (sum & 0xffff) + (sum >> 16);
    }
    sum = (sum & 0xffff) + (sum >> 16);
    return uint32_t(sum + b.size());
}

static int fail(const std::string &path, const char *why) {
    fprintf(stderr, "pe_mark: %s: %s\n", path.c_str(), why);
    return 1;
}

static bool read_file(const std::string &path, std::vector<unsigned char> &bytes) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Rewrites the image in place: its length is unchanged, and the file keeps
// its mode (the linker made it executable).
static bool write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
    FILE *f = fopen(path.c_str(), "r+b");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: pe_mark image\n");
        return 2;
    }
    std::string path = argv[1];
    std::vector<unsigned char> image;
    if (!read_file(path, image))
        return fail(path, strerror(errno));

    if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z')
        return fail(path, "not an MZ image");
    size_t pe = get32(image, lfanew_offset);
    // The marker must fit in front of the PE header with at least one zero
    // byte behind it, so that it reads as a terminated string.
    if (pe < marker_offset + sizeof marker)
        return fail(path, "no room for the marker before the PE header");
    size_t optional = pe + 24;
    if (optional + checksum_field + 4 > image.size() || get32(image, pe) != 0x00004550)
        return fail(path, "no PE header");
    uint16_t magic = get16(image, optional);
    if (magic != 0x10b && magic != 0x20b)
        return fail(path, "unknown optional header");

    memset(&image[marker_offset], 0, pe - marker_offset);
    memcpy(&image[marker_offset], marker, sizeof marker - 1);

    size_t field = optional + checksum_field;
    if (get32(image, field) != 0) {
        put32(image, field, 0);
        put32(image, field, image_checksum(image));
    }

    if (!write_file(path, image))
        return fail(path, strerror(errno));
    return 0;
}
