// Pure logic of package_inventory that GoogleTest covers without Python: reading dpkg's package
// listing and the target-release helpers.
#pragma once

#include <map>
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

} // namespace waypost::package_inventory
