// The maintainer-script comparer's own work, without Python: which of dpkg's scripts is a
// package's install script, the line patterns (a library copied into /usr/lib/ or /lib/, a
// mention of bashrc), reading a script line by line through a decoder, and the linker
// configuration that dpkg lists for a package.
#pragma once

#include "waypost/linkage_verdict/verdict.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace waypost::linkage_verdict {

// Where dpkg keeps the maintainer scripts.
extern const char *const SCRIPT_DIR;

// "(cp|mv)\s+-f\s+\S+\.so\s+(/usr/lib/|/lib/)$" searched in one line (its line end removed), with
// Python's notion of white space.
bool copies_library_into_system(std::string_view line);

// The script pattern, or failing that "bashrc" anywhere in the line.
bool script_line_matches(std::string_view line);

// The install script dpkg keeps for `package` in `dir`: "NAME.postinst", or for a package of
// several architectures "NAME:ARCH.postinst" (the native architecture first, then the others in
// name order). None when there is none.
std::optional<std::string> install_script(const std::string &dir, const std::string &package,
                                          const std::string &native_arch);

// Content that the script's encoding cannot give, or an encoding that is not known.
class DecodeProblem : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Turns the bytes of a file into UTF-8 text piece by piece, keeping what a multi-byte character
// left open for the next piece. Throws DecodeProblem.
class LineDecoder {
public:
    virtual ~LineDecoder() = default;
    virtual std::string decode(std::string_view bytes, bool final) = 0;
};

// Reads `bytes` line by line (universal newlines) through `decoder` and tells whether a line
// matches; reading stops at the first match, so a match before undecodable bytes counts.
// Throws DecodeProblem when a piece before the first match cannot be decoded.
bool script_matches(const std::string &bytes, LineDecoder &decoder);

// What the maintainer-script comparer asks of the outside besides the findings.
class ScriptHost {
public:
    virtual ~ScriptHost() = default;
    // The check base's run_command (standard output without its final line end).
    virtual std::string run_command(const std::string &command) = 0;
    // A decoder for an encoding name; throws DecodeProblem when the name is not a known text
    // encoding.
    virtual std::unique_ptr<LineDecoder> decoder(const std::string &encoding) = 0;
    // The linker-configuration check (linker_configuration below) for one package.
    virtual std::optional<std::string> linker_conf(const std::string &package);
};

// The linker-configuration check: the paths dpkg lists for the package that lie in an
// ld.so.conf.d folder and end in .conf, as the shell line prints them; none when the line fails
// or keeps nothing.
std::optional<std::string> linker_configuration(const std::string &package);

// dpkg's native architecture (asked once).
const std::string &native_architecture();

// The whole check over `packages`, in order.
void search(VerdictHost &host, ScriptHost &scripts, const std::vector<std::string> &packages,
            const std::string &dir = SCRIPT_DIR);

} // namespace waypost::linkage_verdict
