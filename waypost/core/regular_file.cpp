/*
 * Reads regular files whole, by their first bytes, in streamed chunks, or with an MD5 digest.
 * Every reader opens through open_regular, which rejects directories and other non-regular files
 * by the descriptor's own type, and whole-file reads go through read_chunks, which caps what a
 * file may yield. Md5 wraps an OpenSSL EVP context that hex() finalizes into lowercase hex.
 * Failures are thrown as OsError carrying an errno and the path.
 */
#include "waypost/core/regular_file.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/unique_fd.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace waypost::regular_file {

namespace {

using Fd = UniqueFd;

// Opens without blocking, refuses anything but a regular file on the descriptor, and gives its
// size as fstat tells it.
Fd open_regular(const std::string &path, uint64_t &size)
{
    // O_NONBLOCK keeps the open of a FIFO or device from hanging before fstat can refuse it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        throw_os_error("cannot open", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw_os_error("cannot stat", path);
    // Checked before the regular-file test so that a directory gets EISDIR rather than the generic
    // EINVAL.
    if (S_ISDIR(st.st_mode))
        throw OsError(EISDIR, path, "is a directory: " + path);
    if (!S_ISREG(st.st_mode))
        throw OsError(EINVAL, path, "not a regular file: " + path);
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}

// Reads the file in chunks. A kernel file says it is regular and empty yet yields its text
// (/proc/cpuinfo), or gigabytes (/proc/self/pagemap): a file may yield more than the size fstat
// gave only up to the whole-file limit; beyond both the read ends with an error.
template <typename F> void read_chunks(const std::string &path, int fd, uint64_t size, F &&f)
{
    // For /proc/cpuinfo fstat gives 0, so the cap is WHOLE_FILE_LIMIT; a file stated larger than
    // that limit is capped at its own size instead.
    const uint64_t most = std::max(size, WHOLE_FILE_LIMIT);
    char buf[65536];
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_os_error("cannot read", path);
        }
        if (n == 0)
            return;
        total += static_cast<uint64_t>(n);
        // Tested before `f` runs, so the chunk that crosses the cap is never passed on.
        if (total > most)
            throw OsError(EINVAL, path,
                          "yields more bytes than its size, not an ordinary file: " + path);
        f(buf, static_cast<size_t>(n));
    }
}

struct Md5 {
    Md5() : ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free)
    {
        // `ctx` is null when OpenSSL cannot allocate the context.
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
            throw std::runtime_error("cannot set up MD5");
    }
    void update(const char *data, size_t n) { EVP_DigestUpdate(ctx.get(), data, n); }
    std::string hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx.get(), digest, &len);
        static const char digits[] = "0123456789abcdef";
        std::string out;
        // Each digest byte becomes two digits, high nibble first: 0xa7 gives "a7", so MD5's 16
        // bytes give 32 characters.
        for (unsigned i = 0; i < len; ++i) {
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
        return out;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx;
};

[[noreturn]] void too_large(const std::string &path, uint64_t limit)
{
    throw OsError(EFBIG, path,
                  "larger than " + std::to_string(limit) + " bytes, not read whole: " + path);
}

} // namespace

std::string read_whole(const std::string &path, uint64_t limit)
{
    uint64_t size = 0;
    Fd fd = open_regular(path, size);
    // The stated size is checked up front, and the callback checks again because a kernel file may
    // yield more than fstat said.
    if (size > limit)
        too_large(path, limit);
    std::string data;
    data.reserve(static_cast<size_t>(size));
    read_chunks(path, fd.get(), size, [&](const char *p, size_t n) {
        if (data.size() + n > limit)
            too_large(path, limit);
        data.append(p, n);
    });
    return data;
}

std::string read_head(const std::string &path, size_t n)
{
    uint64_t size = 0;
    Fd fd = open_regular(path, size);
    // Sized to min(n, size), so a file that fstat calls empty gives "" without any read.
    std::string data(std::min<uint64_t>(n, size), '\0');
    size_t got = 0;
    while (got < data.size()) {
        ssize_t r = ::read(fd.get(), data.data() + got, data.size() - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            throw_os_error("cannot read", path);
        }
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    // Trims the buffer when the file ended early.
    data.resize(got);
    return data;
}

namespace detail {
void stream_chunks(const std::string &path, void (*sink)(void *, const char *, size_t), void *ctx)
{
    uint64_t size = 0;
    Fd fd = open_regular(path, size);
    read_chunks(path, fd.get(), size, [&](const char *p, size_t n) { sink(ctx, p, n); });
}
} // namespace detail

std::string md5_hex(const std::string &path)
{
    Md5 md5;
    stream(path, [&](std::string_view chunk) { md5.update(chunk.data(), chunk.size()); });
    return md5.hex();
}

std::string md5_of(std::string_view bytes)
{
    Md5 md5;
    md5.update(bytes.data(), bytes.size());
    return md5.hex();
}

Contents read_with_md5(const std::string &path, uint64_t limit)
{
    uint64_t size = 0;
    Fd fd = open_regular(path, size);
    Contents out;
    Md5 md5;
    std::string data;
    // The digest and the byte count always cover the whole file; the bytes themselves are kept
    // only while they fit within `limit`.
    bool keep = size <= limit;
    if (keep)
        data.reserve(static_cast<size_t>(size));
    read_chunks(path, fd.get(), size, [&](const char *p, size_t n) {
        md5.update(p, n);
        if (keep && data.size() + n > limit) { // a kernel file yielding more than it said
            keep = false;
            // Swapping with an empty string frees what was gathered, not just clears it.
            std::string().swap(data);
        }
        if (keep)
            data.append(p, n);
        // Counts the bytes actually read, which for a kernel file can differ from the fstat size.
        out.size += n;
    });
    out.md5 = md5.hex();
    if (keep)
        out.bytes = std::move(data);
    return out;
}

std::string md5sum_field(std::string_view name, const std::string &md5)
{
    // A name holding a backslash, newline or carriage return gets a leading backslash on its hash
    // field, the marker md5sum puts before an escaped line; the name itself is not escaped here.
    bool escaped = name.find_first_of("\\\n\r") != std::string_view::npos;
    return escaped ? "\\" + md5 : md5;
}

} // namespace waypost::regular_file
