// libapt-pkg, the library python-apt wraps: configuration and system initialisation, the error
// funnel, and package-cache look-ups. Everything here works on libapt's process-wide `_config`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

class pkgCacheFile;

namespace waypost::apt {

// Initialises libapt's configuration and system once per process, as python-apt's `apt` module
// does on import: init_config() only when no "APT" tree is configured yet, then init_system().
void ensure_initialised();

// The error funnel: when libapt queued an error, throws AptError with every queued message joined
// ("E:..." / "W:..." lines); otherwise drops the queued warnings so they cannot surface on a later
// call. Call after every libapt call whose result matters.
void check_errors(bool ok = true);

// One alternative of a dependency: package name, version, relation ("" and "" without a version).
struct DependAlternative {
    std::string name;
    std::string version;
    std::string relation;
};
// A Depends-style field as python-apt's apt_pkg.parse_src_depends(text) gives it with its default
// options: groups in field order, each a list of alternatives. As that call does, relations are
// written "<", ">", "<=", ">=", "=", "!=" ("<<" becomes "<"), architecture lists and build
// profiles are applied, and ":any", ":native" and the native architecture are stripped from names;
// both depend on APT::Architecture, so this initialises libapt first (ensure_initialised).
// Throws std::invalid_argument("Problem Parsing Dependency") on text libapt cannot parse.
std::vector<std::vector<DependAlternative>> parse_src_depends(const std::string &text);

// One opened package cache (the system's, from the current configuration), like `apt.Cache()`.
class Cache {
public:
    Cache(); // throws AptError when the cache cannot be opened
    ~Cache();
    Cache(const Cache &) = delete;
    Cache &operator=(const Cache &) = delete;

    // Whether the cache knows a package of this name ("name" or "name:arch", as Cache.get does).
    bool has_package(const std::string &name);
    // The installed version string, or nothing when the package is unknown or not installed.
    std::optional<std::string> installed_version(const std::string &name);
    // The architecture of the installed version ("amd64", "all"), or nothing when the package is
    // unknown or not installed.
    std::optional<std::string> installed_architecture(const std::string &name);

    pkgCacheFile &file() { return *file_; }

private:
    std::unique_ptr<pkgCacheFile> file_;
};

} // namespace waypost::apt
