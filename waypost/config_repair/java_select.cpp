/*
 * Runs the Java commands as argument vectors through run_process, and reports a failure to start
 * one as a returned value, never as an exception.
 */
#include "waypost/config_repair/java_select.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"

namespace waypost::config_repair {

std::optional<std::string> java_version_text(const std::string &java)
{
    try {
        ProcessResult r = run_process({java, "-version"});
        // The version text is taken from standard error, not standard output.
        return universal_newlines(r.err);
    } catch (const OsError &) {
        return std::nullopt;
    }
}

CommandOutcome select_java(const std::string &java)
{
    CommandOutcome out;
    try {
        ProcessResult r = run_process({"update-alternatives", "--set", "java", java});
        out.started = true;
        out.status = r.status;
        out.message = strip(r.err);
    } catch (const OsError &e) {
        out.message = e.what();
    }
    return out;
}

} // namespace waypost::config_repair
