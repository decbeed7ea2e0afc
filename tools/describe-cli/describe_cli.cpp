// trelvix-describe-cli: writes what the build derives from the one
// command-line definition (trelvix-cli's parser tree), so that nothing else
// restates it and nothing can drift from it:
//
//   describe-cli bash | zsh | fish   the shell completion script
//   describe-cli options             one "COMMAND OPTION [DEFAULT]" line per
//                                    option name the parser knows ("trelvix"
//                                    for the top level), for the man pages'
//                                    check of options and defaults
//
// The tree is walked, not parsed with: subcommands, their options, which of
// them take a value, their help texts. Values are completed where the
// definition says what they are: a value named INTERFACE gets the network
// interfaces, one named FILE the file names, an operand TARGET the known
// host names (for each of them where it may be repeated), the operand
// COMMAND of `help` the subcommands; any other value (a count, seconds)
// gets nothing.
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "trelvix/cli/grammar.hpp"

namespace {

enum class Values { None, Interfaces, Files, Hosts, Commands };

struct Opt {
  std::vector<std::string> names; // "-c", "--count"; the operand's name for a positional
  bool positional = false;
  bool repeats = false; // a positional that takes any number of words
  bool takes_value = false;
  std::string value_name;
  std::string help;
  std::string default_value; // as the help shows it; empty when none is given
  Values values = Values::None;
};

struct Command {
  std::string name; // empty for the top level
  std::string help;
  std::vector<Opt> options;
};

struct Model {
  Command top;
  std::vector<Command> subcommands;
};

Values values_of(const CLI::Option& option) {
  if (option.get_positional()) {
    const std::string name = option.get_name(true);
    if (name == "TARGET") return Values::Hosts;
    if (name == "COMMAND") return Values::Commands;
    return Values::None;
  }
  const std::string value = option.get_type_name();
  if (value == "INTERFACE") return Values::Interfaces;
  return value == "FILE" ? Values::Files : Values::None;
}

Command describe(const CLI::App& app, std::string name) {
  Command command{std::move(name), app.get_description(), {}};
  for (const CLI::Option* option : app.get_options()) {
    Opt o;
    o.positional = option->get_positional();
    o.repeats = o.positional && option->get_items_expected_max() > 1;
    if (o.positional) {
      o.names.push_back(option->get_name(true));
    } else {
      for (const auto& s : option->get_snames()) o.names.push_back("-" + s);
      for (const auto& l : option->get_lnames()) o.names.push_back("--" + l);
    }
    o.takes_value = o.positional || option->get_expected_max() > 0;
    o.value_name = option->get_type_name();
    o.help = option->get_description();
    o.default_value = option->get_default_str();
    o.values = values_of(*option);
    command.options.push_back(std::move(o));
  }
  return command;
}

Model walk() {
  const auto app = trelvix::cli::full_grammar();
  Model model{describe(*app, ""), {}};
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
    model.subcommands.push_back(describe(*sub, sub->get_name()));
  return model;
}

std::string joined(const std::vector<std::string>& words, std::string_view separator = " ") {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

std::vector<std::string> command_names(const Model& m) {
  std::vector<std::string> names;
  for (const auto& c : m.subcommands) names.push_back(c.name);
  return names;
}

std::vector<std::string> option_names(const Command& c) {
  std::vector<std::string> names;
  for (const auto& o : c.options)
    if (!o.positional) names.insert(names.end(), o.names.begin(), o.names.end());
  return names;
}

const Opt* operand(const Command& c) {
  for (const auto& o : c.options)
    if (o.positional) return &o;
  return nullptr;
}

// Single-quoted for a POSIX shell or fish (neither interprets anything
// between single quotes but the quote itself).
std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}
std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

// ---- bash -----------------------------------------------------------------

std::string bash_values(Values v, const Model& m) {
  switch (v) {
  case Values::Interfaces:
    return "COMPREPLY=($(compgen -W \"$(_trelvix_interfaces)\" -- \"$cur\"))";
  case Values::Files:
    return "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\"))";
  case Values::Hosts:
    return "COMPREPLY=($(compgen -A hostname -- \"$cur\"))";
  case Values::Commands:
    return "COMPREPLY=($(compgen -W " + sh_quote(joined(command_names(m))) + " -- \"$cur\"))";
  case Values::None:
    break;
  }
  return "COMPREPLY=()";
}

void bash(const Model& m, std::ostream& out) {
  out << "# bash completion for trelvix; generated at build time from its command-line definition.\n"
         "\n"
         "_trelvix_interfaces() {\n"
         "  local d\n"
         "  for d in /sys/class/net/*; do [[ -e $d ]] && printf '%s\\n' \"${d##*/}\"; done\n"
         "}\n"
         "\n"
         "_trelvix() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd= i\n"
         "  COMPREPLY=()\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    [[ ${COMP_WORDS[i]} == -* ]] || { cmd=${COMP_WORDS[i]}; break; }\n"
         "  done\n"
         "  case $cmd in\n";
  out << "  '')\n"
      << "    COMPREPLY=($(compgen -W " << sh_quote(joined(command_names(m)) + " " + joined(option_names(m.top)))
      << " -- \"$cur\"))\n"
      << "    ;;\n";
  for (const auto& c : m.subcommands) {
    out << "  " << c.name << ")\n    case $prev in\n";
    for (const auto& o : c.options) {
      if (o.positional || !o.takes_value) continue;
      out << "    " << joined(o.names, "|") << ")\n      " << bash_values(o.values, m) << "\n      return ;;\n";
    }
    out << "    esac\n";
    out << "    if [[ $cur == -* ]]; then\n      COMPREPLY=($(compgen -W " << sh_quote(joined(option_names(c)))
        << " -- \"$cur\"))\n";
    if (const Opt* o = operand(c)) out << "    else\n      " << bash_values(o->values, m) << "\n";
    out << "    fi\n    ;;\n";
  }
  out << "  esac\n"
         "}\n"
         "complete -F _trelvix trelvix\n";
}

// ---- zsh ------------------------------------------------------------------

// Text inside an _arguments description: brackets and colons are syntax.
std::string zsh_text(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '[' || ch == ']' || ch == ':' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

std::string zsh_action(Values v) {
  switch (v) {
  case Values::Interfaces: return "_net_interfaces";
  case Values::Files: return "_files";
  case Values::Hosts: return "_hosts";
  case Values::Commands: return "_trelvix_commands";
  case Values::None: break;
  }
  return " ";
}

// One _arguments spec per option: its names exclude one another, a value
// may follow as the next word or joined (-c3, --count=3).
std::string zsh_spec(const Opt& o) {
  if (o.positional) return sh_quote(std::string(o.repeats ? "*:" : ":") + zsh_text(o.value_name.empty() ? o.names[0] : o.value_name) + ":" +
                                    zsh_action(o.values));
  std::string spec;
  const std::string exclusion = "(" + joined(o.names) + ")";
  const std::string tail =
      "[" + zsh_text(o.help) + "]" +
      (o.takes_value ? ":" + zsh_text(o.value_name) + ":" + zsh_action(o.values) : std::string());
  std::vector<std::string> specs;
  for (const auto& n : o.names) {
    std::string name = n;
    if (o.takes_value) name += n.starts_with("--") ? "=" : "+";
    specs.push_back(sh_quote(exclusion + name + tail));
  }
  return joined(specs, " ");
}

void zsh(const Model& m, std::ostream& out) {
  out << "#compdef trelvix\n"
         "# zsh completion for trelvix; generated at build time from its command-line definition.\n"
         "\n"
         "_trelvix_commands() {\n"
         "  local -a commands=(\n";
  for (const auto& c : m.subcommands) out << "    " << sh_quote(c.name + ":" + c.help) << "\n";
  out << "  )\n"
         "  _describe -t commands 'trelvix command' commands\n"
         "}\n"
         "\n"
         "_trelvix() {\n"
         "  local curcontext=$curcontext state line ret=1\n"
         "  typeset -A opt_args\n"
         "  _arguments -C \\\n";
  for (const auto& o : m.top.options) out << "    " << zsh_spec(o) << " \\\n";
  out << "    ':command:_trelvix_commands' \\\n"
         "    '*::argument:->argument' && ret=0\n"
         "  [[ $state == argument ]] || return ret\n"
         "  curcontext=${curcontext%:*:*}:trelvix-$words[1]:\n"
         "  case $words[1] in\n";
  for (const auto& c : m.subcommands) {
    out << "  " << c.name << ")\n    _arguments -s -S \\\n";
    for (const auto& o : c.options) out << "      " << zsh_spec(o) << " \\\n";
    out << "      && ret=0 ;;\n";
  }
  out << "  esac\n"
         "  return ret\n"
         "}\n"
         "\n"
         "_trelvix \"$@\"\n";
}

// ---- fish -----------------------------------------------------------------

std::string fish_values(Values v, const Model& m) {
  switch (v) {
  case Values::Interfaces: return " -a '(__trelvix_interfaces)'";
  case Values::Files: break; // see fish()
  case Values::Hosts: return " -a '(__fish_print_hostnames)'";
  case Values::Commands: return " -a " + fish_quote(joined(command_names(m)));
  case Values::None: break;
  }
  return "";
}

void fish(const Model& m, std::ostream& out) {
  out << "# fish completion for trelvix; generated at build time from its command-line definition.\n"
         "\n"
         "function __trelvix_interfaces\n"
         "    for d in /sys/class/net/*\n"
         "        basename $d\n"
         "    end\n"
         "end\n"
         "\n"
         "complete -c trelvix -f\n";
  const std::string none = "not __fish_seen_subcommand_from " + joined(command_names(m));
  for (const auto& o : m.top.options) {
    out << "complete -c trelvix -n " << fish_quote(none);
    for (const auto& n : o.names) out << (n.starts_with("--") ? " -l " : " -s ") << n.substr(n.find_first_not_of('-'));
    out << " -d " << fish_quote(o.help) << "\n";
  }
  for (const auto& c : m.subcommands)
    out << "complete -c trelvix -n " << fish_quote(none) << " -a " << c.name << " -d " << fish_quote(c.help) << "\n";
  for (const auto& c : m.subcommands) {
    const std::string in = "__fish_seen_subcommand_from " + c.name;
    for (const auto& o : c.options) {
      out << "complete -c trelvix -n " << fish_quote(in);
      if (o.positional) {
        out << fish_values(o.values, m) << "\n";
        continue;
      }
      for (const auto& n : o.names) {
        // fish's -s takes one character; "-4" and "-6" are such short names.
        out << (n.starts_with("--") ? " -l " : " -s ") << n.substr(n.find_first_not_of('-'));
      }
      // -x: a value follows, and it is no file name; -r -F: a file's name.
      if (o.values == Values::Files) out << " -r -F";
      else if (o.takes_value) out << " -x" << fish_values(o.values, m);
      out << " -d " << fish_quote(o.help) << "\n";
    }
  }
}

// ---- options --------------------------------------------------------------

void options(const Command& c, std::string_view name, std::ostream& out) {
  for (const auto& o : c.options) {
    if (o.positional) continue;
    for (const auto& n : o.names) {
      out << name << " " << n;
      if (!o.default_value.empty()) out << " " << o.default_value;
      out << "\n";
    }
  }
}

void options(const Model& m, std::ostream& out) {
  options(m.top, "trelvix", out);
  for (const auto& c : m.subcommands) options(c, c.name, out);
}

} // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc == 2 ? argv[1] : "";
  const Model model = walk();
  std::ostringstream out;
  if (what == "bash") bash(model, out);
  else if (what == "zsh") zsh(model, out);
  else if (what == "fish") fish(model, out);
  else if (what == "options") options(model, out);
  else {
    std::fputs("usage: trelvix-describe-cli bash|zsh|fish|options\n", stderr);
    return 2;
  }
  std::cout << out.str() << std::flush;
  return std::cout ? 0 : 1;
}
