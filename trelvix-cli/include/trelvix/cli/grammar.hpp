// The whole command-line grammar as one parser tree, for the build-time tools
// that describe it (shell completions, the man pages' option check). A run
// builds only the options of its own subcommand; this builds them all.
#pragma once

#include <memory>

namespace CLI {
class App;
}

namespace trelvix::cli {

// Parsing with it stores into records the tree owns; it is meant to be walked.
std::unique_ptr<CLI::App> full_grammar();

} // namespace trelvix::cli
