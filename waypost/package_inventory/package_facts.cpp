// The pure logic of package_inventory that other modules share: dpkg's package listing and the
// target release's private APT environment (look-ups, downloads, the package cache).
#include "waypost/package_inventory/package_facts.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/new_file.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <ctime>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace waypost::package_inventory {

std::vector<std::string> awk_fields(std::string_view line)
{
    // awk's default field splitting: runs of blanks and tabs (and newlines) separate fields;
    // leading ones are ignored.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n'))
            ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\n')
            ++j;
        if (j > i)
            out.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

DpkgListing parse_dpkg_list(std::string_view listing)
{
    // What "dpkg -l NAMES | awk '{print $2, $3}'" (and $2, $4) gave, read back line by line: a
    // line maps its second column to its third (fourth) when both are present; a later line with
    // the same name replaces the earlier value. Heading lines land under their own words too;
    // only package names are ever looked up.
    DpkgListing out;
    for (auto &line : splitlines(listing)) {
        auto f = awk_fields(line);
        if (f.size() >= 3)
            out.version[f[1]] = f[2];
        if (f.size() >= 4)
            out.arch[f[1]] = f[3];
    }
    return out;
}

DpkgListing list_packages(const std::vector<std::string> &names)
{
    // One dpkg run over all names, each its own argument: a name never reaches a shell. dpkg's
    // complaints about unknown names go to /dev/null, as the listing ignores them.
    std::vector<std::string> argv = {"dpkg", "-l"};
    argv.insert(argv.end(), names.begin(), names.end());
    ProcessOptions opts;
    opts.capture_stderr = false;
    ProcessResult r;
    try {
        r = run_process(argv, opts);
    } catch (const OsError &) {
        return {}; // dpkg cannot run: every row gets empty version and architecture
    }
    return parse_dpkg_list(r.out);
}

std::string AptEnv::conf_text() const
{
    return " -o Dir::Etc::sourceparts=  -o Dir::Etc::sourcelist=" + source_list +
           "  -o Dir::Cache=" + apt_cache;
}

std::vector<std::string> AptEnv::options() const
{
    // An empty source-parts folder: the host's sources.list.d is not read. The list folder: APT
    // would otherwise write the target release's lists (and take its lock) in the host's
    // /var/lib/apt/lists, replacing the host's own lists on the next clean-up.
    return {"-o", "Dir::Etc::sourceparts=",
            "-o", "Dir::Etc::sourcelist=" + source_list,
            "-o", "Dir::Cache=" + apt_cache,
            "-o", "Dir::State::Lists=" + lists_dir()};
}

std::string source_list_path(const std::string &target, const std::string &module_base)
{
    if (!target.empty() && ends_with(target, ".list"))
        return target;
    return module_base + "/conf/symdiff/apt_config/" + target + ".list";
}

namespace {

namespace fs = std::filesystem;

[[noreturn]] void rethrow_fs(const fs::filesystem_error &e)
{
    throw OsError(e.code().value(), e.path1().string(), e.what());
}

void make_dirs(const std::string &dir)
{
    try {
        fs::create_directories(dir);
    } catch (const fs::filesystem_error &e) {
        rethrow_fs(e);
    }
}

void write_file(const std::string &path, const std::string &text)
{
    waypost::replace_file(path, text, 0600);
}

std::vector<std::string> debs_in(const std::string &folder)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (ends_with(name, ".deb"))
            out.push_back(name);
    }
    return out;
}

} // namespace

int apt_update(const AptEnv &env, const std::string &password,
               const std::function<void()> &checkpoint)
{
    // The host's APT::Update hooks (update notifiers, catalogue refreshes, cache clean-ups) act
    // on the host's state; APT's "#clear" drops them for this private update only. The Contents
    // indexes that apt-file's configuration adds are not needed here, and a mirror in the middle
    // of a sync fails on them: they are left out.
    make_dirs(env.lists_dir() + "/partial");
    const std::string conf = env.apt_cache + "/waypost-update.conf";
    std::string text = "#clear APT::Update::Pre-Invoke;\n"
                       "#clear APT::Update::Post-Invoke;\n"
                       "#clear APT::Update::Post-Invoke-Success;\n";
    for (const char *target : {"deb::Contents-deb", "deb::Contents-udeb", "deb::Contents-deb-legacy",
                               "deb-src::Contents-dsc"})
        text += std::string("Acquire::IndexTargets::") + target + "::DefaultEnabled \"false\";\n";
    write_file(conf, text);
    std::vector<std::string> argv = {"sudo", "-S", "apt"};
    auto opts = env.options();
    argv.insert(argv.end(), opts.begin(), opts.end());
    // apt ends an update 0 when it could not reach a source (an offline machine, a mirror that
    // is down): the target release would then seem to offer nothing, and every dependency would
    // be reported missing from it. Any index it could not fetch fails the update.
    argv.insert(argv.end(), {"-c", conf, "--error-on=any", "update"});
    ProcessOptions po;
    // sudo -S reads the password from its standard input: it never appears in an argument
    // vector, the process list, a log line or a file.
    po.input = password + "\n";
    po.on_wait = checkpoint;
    // It reaches out to mirrors that may never answer: whatever it starts ends with it.
    po.contained = true;
    try {
        return run_process(argv, po).status;
    } catch (const OsError &) {
        return 127; // no sudo: the update cannot run
    }
}

std::string madison_version(const AptEnv &env, const std::string &name)
{
    std::vector<std::string> argv = {"apt-cache", "madison"};
    auto opts = env.options();
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.insert(argv.end(), {"--", name});
    ProcessOptions po;
    // APT's complaints (a source list it cannot read) are the user's to see.
    po.inherit_stderr = true;
    std::string out = run_process(argv, po).out;
    if (out.empty())
        return {};
    std::string first = out.substr(0, out.find('\n'));
    auto pieces = split(first, "|");
    if (pieces.size() < 2)
        throw std::out_of_range("list index out of range");
    return strip(pieces[1]);
}

DownloadResult apt_download(const AptEnv &env, const std::string &name, const std::string &version,
                            const std::string &folder, const std::function<void()> &checkpoint)
{
    auto before = debs_in(folder);
    std::vector<std::string> argv = {"apt", "download"};
    auto opts = env.options();
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.insert(argv.end(), {"--", name + "=" + version});
    ProcessOptions po;
    po.cwd = folder;
    if (checkpoint) {
        // Outside the terminal's foreground group with a checkpoint: apt must not read it.
        po.on_wait = checkpoint;
        po.null_input = true;
        po.contained = true;
    }
    ProcessResult r = run_process(argv, po);
    DownloadResult d{r.status, std::move(r.err), {}};
    for (auto &f : debs_in(folder))
        if (std::find(before.begin(), before.end(), f) == before.end())
            d.files.push_back(folder + "/" + f);
    return d;
}

std::optional<std::string> dpkg_owner(const std::string &path)
{
    ProcessResult r = run_process({"dpkg", "-S", "--", dpkg_literal_path(path)});
    if (r.status != 0)
        return std::nullopt;
    return r.out.substr(0, r.out.find(':'));
}

std::string installed_depends(const std::string &package)
{
    ProcessOptions po;
    po.capture_stderr = false;
    return run_process({"dpkg-query", "-W", "-f=${Depends}", "--", package}, po).out;
}

namespace {

// Removes a tree like rm -r. The privileged update leaves APT's "partial" folder owned by its
// download user with mode 0700: the account that runs the check cannot list it, but may remove
// it once empty, which it is after an update; so an unlistable folder is just removed.
void remove_tree(const std::string &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        throw_os_error("cannot remove", path);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw_os_error("cannot remove", path);
        return;
    }
    std::vector<std::string> entries;
    if (DIR *d = ::opendir(path.c_str())) {
        while (dirent *e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                entries.push_back(path + "/" + name);
        }
        ::closedir(d);
    } else if (errno != EACCES) {
        throw_os_error("cannot list", path);
    }
    for (const auto &e : entries)
        remove_tree(e);
    if (::rmdir(path.c_str()) != 0)
        throw_os_error("cannot remove", path);
}

} // namespace

bool recreate_dir(const std::string &dir)
{
    struct stat st;
    bool existed = ::lstat(dir.c_str(), &st) == 0;
    if (existed)
        remove_tree(dir);
    make_dirs(dir);
    return existed;
}

void move_into(const std::string &file, const std::string &dir)
{
    make_dirs(dir);
    std::string target = dir + "/" + fs::path(file).filename().string();
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
        errno = EEXIST;
        throw_os_error("cannot move " + file + " into", target);
    }
    if (::rename(file.c_str(), target.c_str()) == 0)
        return;
    if (errno != EXDEV)
        throw_os_error("cannot move " + file + " to", target);
    try {
        fs::copy_file(file, target);
        fs::remove(file);
    } catch (const fs::filesystem_error &e) {
        rethrow_fs(e);
    }
}

std::pair<int, std::string> unpack(const std::string &file, const std::string &dest)
{
    ProcessResult r = run_process({"dpkg", "-x", file, dest});
    return {r.status, std::move(r.err)};
}

std::optional<UnpackFailure> unpack_each(const std::string &cache)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(cache.c_str())) {
        while (dirent *e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && name != "deb")
                names.push_back(name);
        }
        ::closedir(d);
    } else {
        throw_os_error("cannot list", cache);
    }
    const std::string tree = cache + "/deb";
    remove_tree(tree);
    if (::mkdir(tree.c_str(), 0700) != 0)
        throw_os_error("cannot create", tree);
    size_t n = 0;
    for (const auto &name : names) {
        char number[16];
        std::snprintf(number, sizeof number, "%06zu-", ++n);
        // Created new by this call inside the tree this call created: nobody else's.
        const std::string own = tree + "/" + number + name.substr(0, 200);
        if (::mkdir(own.c_str(), 0700) != 0)
            throw_os_error("cannot create", own);
        auto [status, err] = unpack(cache + "/" + name, own);
        if (status != 0)
            return UnpackFailure{name, std::move(err)};
        // dpkg gives the folder the mode of the package's own root entry: private again.
        if (::chmod(own.c_str(), 0700) != 0)
            throw_os_error("cannot set the mode of", own);
    }
    return std::nullopt;
}

std::vector<std::string> package_trees(const std::string &tree)
{
    std::vector<std::string> out;
    if (DIR *d = ::opendir(tree.c_str())) {
        while (dirent *e = ::readdir(d)) {
            std::string name = e->d_name;
            struct stat st;
            if (name.size() > 7 && name[6] == '-' &&
                name.find_first_not_of("0123456789") == 6 &&
                ::lstat((tree + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                out.push_back(tree + "/" + name);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace waypost::package_inventory
