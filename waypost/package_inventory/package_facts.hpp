// Pure logic of package_inventory that GoogleTest covers without Python: reading dpkg's package
// listing and the target-release helpers.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace waypost::package_inventory {

// awk's default field splitting of one line.
std::vector<std::string> awk_fields(std::string_view line);

struct DpkgListing {
    std::map<std::string, std::string> version; // name column -> version column
    std::map<std::string, std::string> arch;    // name column -> architecture column
};

// Reads the text `dpkg -l` printed.
DpkgListing parse_dpkg_list(std::string_view listing);

// Runs `dpkg -l` once over all names (an argument each) and reads its listing.
DpkgListing list_packages(const std::vector<std::string> &names);

// The target release's private APT environment: its source list and its cache folder. Every APT
// command gets the options as separate arguments; the package lists go to "<apt_cache>/lists", so
// nothing of the host's APT state (/var/lib/apt/lists, its lock) is written.
struct AptEnv {
    std::string source_list;
    std::string apt_cache;

    // The option text the collector shows as `apt_conf` (also the shape other checks rebuild).
    std::string conf_text() const;
    // "-o" pairs: the three options of conf_text(), then the private list folder.
    std::vector<std::string> options() const;
    std::string lists_dir() const { return apt_cache + "/lists"; }
};

// "<base>/conf/symdiff/apt_config/<target>.list", or `target` itself when it ends in ".list".
std::string source_list_path(const std::string &target, const std::string &module_base);

// Runs `sudo -S apt <options> -c <conf> update`, the password written to sudo's standard input
// (never on a command line), after writing <apt_cache>/waypost-update.conf, which clears the
// host's update hooks so the private update runs none of them. Returns the exit status (127 when
// sudo cannot be started). An update can wait on the network for minutes: `checkpoint` (when
// given) is called while it runs, and what it throws ends sudo's process group and what apt
// started below it (ProcessOptions::on_wait), so Ctrl-C and SIGTERM end the wait at once.
int apt_update(const AptEnv &env, const std::string &password,
               const std::function<void()> &checkpoint = {});

// The first version `apt-cache madison` lists for `name` in the target sources; "" when it lists
// none. A first line without "|" throws std::out_of_range.
std::string madison_version(const AptEnv &env, const std::string &name);

struct DownloadResult {
    int status = 0;
    std::string err;                // apt's standard error
    std::vector<std::string> files; // package files that appeared in the folder
};
// `apt download <options> name=version` in `folder`; `checkpoint` as for apt_update.
DownloadResult apt_download(const AptEnv &env, const std::string &name, const std::string &version,
                            const std::string &folder,
                            const std::function<void()> &checkpoint = {});

// The package that dpkg says owns `path`: the text of its answer before the first ":"; nothing
// when dpkg knows no owner.
std::optional<std::string> dpkg_owner(const std::string &path);

// The Depends field dpkg holds for the installed package (empty when none or not installed).
std::string installed_depends(const std::string &package);

// Removes `dir` with its contents when it exists, then creates it with missing parents. Returns
// whether it existed. Throws OsError.
bool recreate_dir(const std::string &dir);

// Moves `file` into `dir` under its name (a rename, or copy and remove across file systems).
// Throws OsError with EEXIST when `dir` already holds that name.
void move_into(const std::string &file, const std::string &dir);

// `dpkg -x <file> <dest>`: exit status and standard error.
std::pair<int, std::string> unpack(const std::string &file, const std::string &dest);

// A package of the cache that did not unpack: its entry's name and dpkg's standard error.
struct UnpackFailure {
    std::string name;
    std::string err;
};

// Unpacks every entry of `cache` (listing order; the tree folder "deb" itself is no package) each
// into a fresh private folder of its own, "<cache>/deb/<n>-<name>" numbered in unpack order, so
// that no package is ever unpacked through a link another one left. The tree folder is made anew
// (0700) on every call, an earlier one removed first. Stops at the first entry that does not
// unpack. Throws OsError for the folders.
std::optional<UnpackFailure> unpack_each(const std::string &cache);

// The package trees that unpack_each made under `tree`, in unpack order.
std::vector<std::string> package_trees(const std::string &tree);

} // namespace waypost::package_inventory
