/*
 * Implements the native tests the package-file collectors call: read access, configuration
 * suffixes, image format from a file's first 32 bytes, the strong-dependency names in unit-file
 * text, owner and mode facts from stat with reentrant user and group lookups, and D-Bus-shaped
 * names among a file's strings. The functions keep no shared state, and each returns a value or
 * nothing instead of failing, except image_type's read. dbus_names filters with is_dbus_name,
 * sorts with version_less and then drops duplicates.
 */
#include "waypost/content_scan/file_facts.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/regular_file.hpp"
#include "waypost/core/text.hpp"

#include <algorithm>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace waypost::file_facts {

bool readable(const std::string &fs_path) { return ::access(fs_path.c_str(), R_OK) == 0; }

const std::array<const char *, 9> CONF_SUFFIXES = {".config", ".yaml", ".xml", ".conf", ".ini",
                                                   ".toml",   ".yml",  ".json", ".cfg"};

bool is_conf_file(std::string_view name)
{
    return std::any_of(CONF_SUFFIXES.begin(), CONF_SUFFIXES.end(),
                       [&](const char *s) { return ends_with(name, s); });
}

std::optional<std::string> image_type_of_header(std::string_view h)
{
    // Past the end `at` gives 256, which is no byte value, so `in` rejects it and a short header
    // never matches a character test.
    auto at = [&](size_t i) { return i < h.size() ? static_cast<unsigned char>(h[i]) : 256u; };
    auto in = [](unsigned c, std::string_view set) {
        return c < 256 && set.find(static_cast<char>(c)) != std::string_view::npos;
    };
    // A start past the end gives an empty view, and substr clamps the end, so a 5-byte header
    // makes sub(6, 10) empty and only the JPEG magic bytes can still match.
    auto sub = [&](size_t from, size_t to) {
        return from < h.size() ? h.substr(from, to - from) : std::string_view();
    };
    // The interpreter's tests, in its order.
    if (sub(6, 10) == "JFIF" || sub(6, 10) == "Exif" || sub(0, 4) == "\xff\xd8\xff\xdb")
        return "jpeg";
    if (starts_with(h, "\x89PNG\r\n\x1a\n"))
        return "png";
    if (sub(0, 6) == "GIF87a" || sub(0, 6) == "GIF89a")
        return "gif";
    if (sub(0, 2) == "MM" || sub(0, 2) == "II")
        return "tiff";
    if (starts_with(h, "\x01\xda"))
        return "rgb";
    // Requires three bytes: "P5\n" gives pgm, while "P7\n" passes this test, matches no digit set
    // and falls through to the later tests.
    if (h.size() >= 3 && at(0) == 'P' && in(at(2), " \t\n\r")) {
        if (in(at(1), "14"))
            return "pbm";
        if (in(at(1), "25"))
            return "pgm";
        if (in(at(1), "36"))
            return "ppm";
    }
    if (starts_with(h, "\x59\xa6\x6a\x95"))
        return "rast";
    if (starts_with(h, "#define "))
        return "xbm";
    if (starts_with(h, "BM"))
        return "bmp";
    if (starts_with(h, "RIFF") && sub(8, 12) == "WEBP")
        return "webp";
    if (starts_with(h, "\x76\x2f\x31\x01"))
        return "exr";
    return std::nullopt;
}

std::optional<std::string> image_type(const std::string &fs_path)
{
    return image_type_of_header(regular_file::read_head(fs_path, 32));
}

std::vector<std::string> strong_dependency_names(std::string_view text)
{
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto &line : split(text, "\n")) {
        // The key is stripped, so indented lines count, and a prefix is enough, so
        // "RequiresMountsFor" lines are taken too.
        std::string key = strip(line);
        if (!starts_with(key, "Requires") && !starts_with(key, "Requisite") &&
            !starts_with(key, "BindsTo"))
            continue;
        // Only the text between the first and a second "=" is read, so for "Requires=a=b" the
        // value is "a".
        auto pieces = split(line, "=");
        if (pieces.size() < 2)
            continue;
        // Words at runs of white space (Python's split()), keeping the first time each is met.
        std::string_view value = pieces[1];
        // "Requires= a.service b.service a.service" yields a.service and b.service once each, in
        // that order.
        size_t i = 0;
        while (i < value.size()) {
            while (i < value.size() && std::string(" \t\n\r\v\f").find(value[i]) != std::string::npos)
                ++i;
            size_t start = i;
            while (i < value.size() && std::string(" \t\n\r\v\f").find(value[i]) == std::string::npos)
                ++i;
            if (i > start) {
                std::string word(value.substr(start, i - start));
                if (seen.insert(word).second)
                    names.push_back(word);
            }
        }
    }
    return names;
}

std::optional<PermissionFacts> permission_facts(const std::string &fs_path)
{
    struct stat st {};
    if (::stat(fs_path.c_str(), &st) != 0)
        return std::nullopt;
    PermissionFacts f;
    // One buffer serves both lookups; the user name is copied into owner before getgrgid_r reuses
    // the buffer.
    std::vector<char> buf(16384);
    struct passwd pw {}, *pwp = nullptr;
    f.owner = getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &pwp) == 0 && pwp
                  ? pwp->pw_name
                  : "unknown";
    struct group gr {}, *grp = nullptr;
    f.group = getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &grp) == 0 && grp
                  ? grp->gr_name
                  : "unknown";
    // Same order as PermissionFacts::bits, so bits[4] is group write.
    static const mode_t BITS[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                                   S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
    for (size_t i = 0; i < 9; ++i)
        f.bits[i] = (st.st_mode & BITS[i]) != 0;
    return f;
}

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

} // namespace

bool is_dbus_name(std::string_view s)
{
    if (!starts_with(s, "org.") && !starts_with(s, "com."))
        return false;
    // After the first part: runs of letters separated by single dots, at least two runs.
    size_t runs = 0;
    // Starts after the four-character "org." or "com." prefix.
    size_t i = 4;
    while (true) {
        size_t start = i;
        while (i < s.size() && ascii_alpha(s[i]))
            ++i;
        // An empty run rejects doubled or trailing dots such as "org..a" or "org.a.".
        if (i == start)
            return false;
        ++runs;
        // "org.a.b" ends after two runs and passes; "org.a" has only one and fails.
        if (i == s.size())
            return runs >= 2;
        if (s[i] != '.')
            return false;
        ++i;
    }
}

bool version_less(std::string_view a, std::string_view b)
{
    // Version order of texts without digits: letters rank by their code, every other character
    // after all letters, the end of a text before everything.
    auto rank = [](std::string_view s, size_t i) -> int {
        if (i >= s.size())
            return 0;
        auto c = static_cast<unsigned char>(s[i]);
        // Letters keep their code and other bytes get 256 added, so "." ranks 302, after 'z' at
        // 122; the end ranks 0, which puts "org.a" before "org.a.b".
        return ascii_alpha(static_cast<char>(c)) ? c : c + 256;
    };
    for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
        int ra = rank(a, i), rb = rank(b, i);
        if (ra != rb)
            return ra < rb;
    }
    return false;
}

std::vector<std::string> dbus_names(const std::vector<std::string> &strings)
{
    std::vector<std::string> names;
    for (const auto &s : strings)
        if (is_dbus_name(s))
            names.push_back(s);
    std::sort(names.begin(), names.end(), version_less);
    // Each rank is distinct per byte, so equal names compare equal and sit next to each other
    // after the sort, where unique removes the repeats.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

} // namespace waypost::file_facts
