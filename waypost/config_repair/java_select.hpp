// The commands of the Java runtime selection, each started as an argument vector so that a
// runtime's path is one argument whatever it holds.
#pragma once

#include <optional>
#include <string>

namespace waypost::config_repair {

// What `<java> -version` writes to standard error, with universal newlines (as a text pipe reads
// it); nothing when the program cannot be started.
std::optional<std::string> java_version_text(const std::string &java);

struct CommandOutcome {
    bool started = false;
    int status = 0;
    std::string message; // why it failed: the start error or the command's standard error
};

// `update-alternatives --set java <java>`.
CommandOutcome select_java(const std::string &java);

} // namespace waypost::config_repair
