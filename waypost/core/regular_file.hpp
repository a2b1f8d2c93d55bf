// The one reader of file contents and checksums for the whole tree. Package files are outside input:
// the open never blocks (a FIFO put where a file was listed would wait for a writer for ever), the
// type is checked on the open descriptor (a link swapped after a check cannot slip through), whole
// reads stop at one size limit, and a file that yields more bytes than both its size and that
// limit (a /proc or /sys file passing for regular) is refused instead of read for ever.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace waypost::regular_file {

// Whole-file contents are read and kept only up to this size; a larger file is only streamed
// (checksums, printable strings).
constexpr uint64_t WHOLE_FILE_LIMIT = 16u << 20;

// The whole content of a regular file. Throws OsError: cannot open, not a regular file (EINVAL;
// EISDIR for a folder), larger than `limit` (EFBIG), or a read error.
std::string read_whole(const std::string &path, uint64_t limit = WHOLE_FILE_LIMIT);

// The first `n` bytes of a regular file (fewer when it is shorter). Throws OsError.
std::string read_head(const std::string &path, size_t n);

// Calls `sink(chunk)` over the whole content of a regular file, in order, with no size limit.
// Throws OsError as read_whole does (without EFBIG).
template <typename Sink> void stream(const std::string &path, Sink &&sink);

// MD5 of a regular file's content as 32 lower-case hexadecimal characters, streamed. Throws OsError.
std::string md5_hex(const std::string &path);

// MD5 of bytes already read, in the same form.
std::string md5_of(std::string_view bytes);

// A regular file's MD5 and, when it is no larger than `limit`, its whole content (one read).
struct Contents {
    std::optional<std::string> bytes; // nothing when the file is larger than the limit
    std::string md5;
    uint64_t size = 0;
};
Contents read_with_md5(const std::string &path, uint64_t limit = WHOLE_FILE_LIMIT);

// md5sum's first output field for a file named `name` whose content has digest `md5`: md5sum
// escapes a name holding a backslash, a line feed or a carriage return and marks such a line with
// a leading backslash.
std::string md5sum_field(std::string_view name, const std::string &md5);

namespace detail {
// Opens, checks and reads in chunks; `sink` is called with each chunk. Throws OsError.
void stream_chunks(const std::string &path, void (*sink)(void *, const char *, size_t), void *ctx);
} // namespace detail

template <typename Sink> void stream(const std::string &path, Sink &&sink)
{
    detail::stream_chunks(
        path,
        [](void *ctx, const char *data, size_t n) {
            (*static_cast<std::remove_reference_t<Sink> *>(ctx))(std::string_view(data, n));
        },
        &sink);
}

} // namespace waypost::regular_file
