#include "waypost/linkage_verdict/script_scan.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"
#include "waypost/host_tools/host_queries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace waypost::linkage_verdict {

const char *const SCRIPT_DIR = "/var/lib/dpkg/info/";

namespace {

// Length of the UTF-8 character that starts at s[i] (1 for a stray byte).
size_t char_length(std::string_view s, size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    return std::min(n, s.size() - i);
}

// A run of white space or of other characters, as byte offsets into the line.
struct Run {
    std::string_view text;
    bool space;
};

// The line cut into alternating runs; white space is what Python's "\s" matches in a str.
std::vector<Run> runs_of(std::string_view line)
{
    std::vector<Run> runs;
    size_t start = 0;
    bool space = false;
    for (size_t i = 0; i < line.size();) {
        size_t n = char_length(line, i);
        bool is_space = strip(line.substr(i, n)).empty();
        if (i == 0)
            space = is_space;
        else if (is_space != space) {
            runs.push_back({line.substr(start, i - start), space});
            start = i;
            space = is_space;
        }
        i += n;
    }
    if (start < line.size())
        runs.push_back({line.substr(start), space});
    return runs;
}

// Python's text form of undecodable output: each byte that is not part of valid UTF-8 as \xNN.
std::string backslash_replace(std::string_view s)
{
    if (is_valid_utf8(s))
        return std::string(s);
    std::string out;
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < s.size();) {
        size_t n = char_length(s, i);
        if (n > 1 && is_valid_utf8(s.substr(i, n))) {
            out.append(s.substr(i, n));
            i += n;
        } else if (static_cast<unsigned char>(s[i]) < 0x80) {
            out += s[i++];
        } else {
            unsigned char c = static_cast<unsigned char>(s[i++]);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

} // namespace

bool copies_library_into_system(std::string_view line)
{
    if (ends_with(line, "\n"))
        line.remove_suffix(1);
    // Every element of the pattern but the leading word is bounded by white space on both sides,
    // so the match, if any, is the last seven runs: WORD SP "-f" SP NAME.so SP DEST.
    auto runs = runs_of(line);
    if (runs.size() < 7)
        return false;
    const Run *r = &runs[runs.size() - 7];
    if (r[0].space || !(ends_with(r[0].text, "cp") || ends_with(r[0].text, "mv")))
        return false;
    if (!r[1].space || r[2].space || r[2].text != "-f" || !r[3].space)
        return false;
    if (r[4].space || r[4].text.size() < 4 || !ends_with(r[4].text, ".so") || !r[5].space)
        return false;
    return !r[6].space && (r[6].text == "/usr/lib/" || r[6].text == "/lib/");
}

bool script_line_matches(std::string_view line)
{
    return copies_library_into_system(line) || contains(line, "bashrc");
}

std::optional<std::string> install_script(const std::string &dir, const std::string &package,
                                          const std::string &native_arch)
{
    auto exists = [](const std::string &p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0;
    };
    std::string folder = ends_with(dir, "/") ? dir : dir + "/";
    if (package.empty() || package.find('/') != std::string::npos)
        return std::nullopt;
    std::string plain = folder + package + ".postinst";
    if (exists(plain))
        return plain;
    // A package of several architectures (Multi-Arch: same) keeps "NAME:ARCH.postinst".
    if (package.find(':') != std::string::npos)
        return std::nullopt;
    std::string native = folder + package + ":" + native_arch + ".postinst";
    if (!native_arch.empty() && exists(native))
        return native;
    std::vector<std::string> others;
    if (DIR *d = ::opendir(folder.c_str())) {
        const std::string head = package + ":";
        while (dirent *e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (starts_with(n, head) && ends_with(n, ".postinst") &&
                n.size() > head.size() + 9 && n.find('/') == std::string_view::npos)
                others.emplace_back(n);
        }
        ::closedir(d);
    }
    std::sort(others.begin(), others.end());
    for (const auto &n : others)
        if (exists(folder + n))
            return folder + n;
    return std::nullopt;
}

bool script_matches(const std::string &bytes, LineDecoder &decoder)
{
    std::string pending;
    // Tests the complete lines of `pending` (universal newlines) and keeps the unfinished rest; a
    // "\r" at the very end waits for the next piece, which may begin with its "\n".
    auto drain = [&](bool final) {
        size_t start = 0;
        for (size_t i = 0; i < pending.size(); ++i) {
            char c = pending[i];
            if (c != '\n' && c != '\r')
                continue;
            if (c == '\r' && i + 1 == pending.size() && !final)
                break;
            if (script_line_matches(std::string_view(pending).substr(start, i - start)))
                return true;
            if (c == '\r' && i + 1 < pending.size() && pending[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
        pending.erase(0, start);
        if (final && !pending.empty() && script_line_matches(pending))
            return true;
        return false;
    };
    // The bytes go to the decoder one raw line at a time, so a line before undecodable bytes is
    // tested before the decoder fails on them.
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t nl = bytes.find('\n', pos);
        size_t end = nl == std::string::npos ? bytes.size() : nl + 1;
        pending += decoder.decode(std::string_view(bytes).substr(pos, end - pos), false);
        pos = end;
        if (drain(false))
            return true;
    }
    pending += decoder.decode(std::string_view(), true);
    return drain(true);
}

std::optional<std::string> linker_configuration(const std::string &package)
{
    ProcessOptions opts;
    opts.capture_stderr = false; // dpkg's complaint about an unknown package is dropped
    ProcessResult r =
        run_shell("dpkg -L " + shell_quote(package) + " |grep 'ld.so.conf.d/.*\\.conf'", opts);
    if (!r.exited || r.status != 0 || r.out.empty())
        return std::nullopt;
    return backslash_replace(universal_newlines(r.out));
}

std::optional<std::string> ScriptHost::linker_conf(const std::string &package)
{
    return linker_configuration(package);
}

const std::string &native_architecture()
{
    static const std::string arch = [] {
        ProcessOptions opts;
        opts.capture_stderr = false;
        try {
            return strip(run_process({"dpkg", "--print-architecture"}, opts).out);
        } catch (const OsError &) {
            return std::string(); // no dpkg: only the plain script names are tried
        }
    }();
    return arch;
}

void search(VerdictHost &host, ScriptHost &scripts, const std::vector<std::string> &packages,
            const std::string &dir)
{
    for (const auto &package : packages) {
        auto script = install_script(dir, package, native_architecture());
        if (!script)
            continue;
        std::string encoding =
            scripts.run_command("file -b --mime-encoding " + shell_quote(*script));
        if (encoding == "binary")
            encoding = "utf-8";
        try {
            auto decoder = scripts.decoder(encoding);
            if (script_matches(host_tools::read_file(*script), *decoder)) {
                host.log_info("uncompat package add:" + package);
                host.add_unfix(package);
                host.append_status(package, "应用包内含有修改系统库操作", *script);
            }
        } catch (const DecodeProblem &) {
            host.log_error("Skipping file " + *script + " due to encoding issues");
        } catch (const OsError &e) {
            // One unreadable script costs its own check, never the packages after it.
            host.log_error("Skipping file " + *script + ": " + e.what());
        }
        if (auto conf = scripts.linker_conf(package)) {
            host.log_info("uncompat package add:" + package);
            host.add_unfix(package);
            host.append_status(package, "应用包内含有关于链接器的高危操作", *conf);
        }
    }
}

} // namespace waypost::linkage_verdict
