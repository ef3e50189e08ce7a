// The console's `spool` command: lists the filament spools of the spool store and adds, edits,
// loads, unloads and deletes them. Arguments are read by shell rules, so a name with blanks is
// typed in quotes. Every refusal is one error line and leaves the store as it was.
#include <climits>
#include <cmath>

#include "ambrel/base/process.hpp"
#include "ambrel/base/text.hpp"
#include "ambrel/console/larrick.hpp"

namespace ambrel {

namespace {

const std::vector<std::string> SUBCOMMANDS = {"list", "add", "edit", "load", "unload", "delete"};

// The message raised to end a subcommand: logged as one error line by the command.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class... A>
[[noreturn]] void refuse(const char* message, const A&... args) {
  throw Refusal(fmt::format(fmt::runtime(TR(message)), args...));
}

// A name the store and the rc file keep exactly: the stored form has no escaping, the setting
// takes only UTF-8 text, and a blank at either end would be lost when the rc file is read back.
void check_name(const std::string& name) {
  if (!SpoolManager::valid_name(name)) refuse("A spool name cannot hold a comma followed by a blank, or a line break.");
  if (decode_utf8(name) != name) refuse("A spool name must be valid UTF-8 text.");
  if (name.empty() || strip(name) != name) refuse("A spool name cannot be empty or begin or end with a blank.");
}

// A length typed by the user: a finite number of mm, 0 or more.
double read_length(const std::string& text) {
  auto v = parse_double(text);
  if (text.empty() || text[0] == '+' || text[0] == '-' || !v || !std::isfinite(*v))
    refuse("Invalid length '{}': give the filament left in mm, a number of 0 or more.", text);
  return *v;
}

// A spool's filament given by weight ("1kg", "750g"), in kg; nothing when the text is not
// written as a weight at all.
std::optional<double> read_weight(const std::string& text) {
  std::string number;
  double scale = 1;
  auto ends_with = [&](std::string_view unit) {
    return text.size() > unit.size() && text.compare(text.size() - unit.size(), unit.size(), unit) == 0;
  };
  if (ends_with("kg")) {
    number = text.substr(0, text.size() - 2);
  } else if (ends_with("g")) {
    number = text.substr(0, text.size() - 1);
    scale = 0.001;
  } else {
    return std::nullopt;
  }
  auto v = parse_double(number);
  if (number.empty() || number[0] == '+' || !v || !std::isfinite(*v) || *v <= 0)
    refuse("Invalid weight '{}': give the spool's filament in kg or g, a number above 0, as in 1kg or 750g.", text);
  return *v * scale;
}

// A filament's diameter (mm) or density (g/cm^3): a finite number above 0.
double read_positive(const std::string& text, const char* message) {
  auto v = parse_double(text);
  if (text.empty() || text[0] == '+' || !v || !std::isfinite(*v) || *v <= 0) refuse(message, text);
  return *v;
}

// A tool number: 0 or more and, when the host knows how many extruders the printer has,
// below that count (the spool windows drop spools loaded beyond it).
int read_tool(larrick& c, const std::string& text) {
  auto v = parse_int(text);
  if (text.empty() || text[0] == '+' || !v || *v < 0 || *v > INT_MAX)
    refuse("Invalid tool number '{}': give a whole number of 0 or more.", text);
  if (c.settings.has("extruders")) {
    int count = std::max(c.spool_manager->getExtruderCount(), 1);
    if (*v >= count)
      refuse("There is no tool {}: the printer has {} extruder(s), tools 0 to {}.", *v, count, count - 1);
  }
  return int(*v);
}

// The name as typed back: in double quotes when a blank or a quoting character would split or
// change it.
std::string quoted(const std::string& name) {
  if (!name.empty() && name.find_first_of(" \t\"'\\") == std::string::npos) return name;
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

const SpoolManager::Spool& find_spool(const SpoolManager& store, const std::string& name) {
  for (const auto& s : store.spools())
    if (s.name == name) return s;
  refuse("There is no spool named '{}'.", name);
}

void usage(const std::vector<std::string>& words, size_t least, size_t most, const char* syntax) {
  if (words.size() < least || words.size() > most) refuse("Usage: {}", syntax);
}

class SpoolCommand {
 public:
  explicit SpoolCommand(larrick& c) : c_(c), store_(*c.spool_manager) {}

  void run(const std::string& arg) {
    std::vector<std::string> words;
    try {
      words = split_words(arg);
    } catch (const CommandError& e) {
      c_.logError(fmt::format(fmt::runtime(TR("Could not read the spool command: {}")), e.what()));
      return;
    }
    auto lock = store_.hold();
    store_.refresh();  // the setting is the truth: the windows or `set` may have changed it
    try {
      dispatch(words);
    } catch (const Refusal& e) {
      c_.logError(e.what());
    }
    // A save the settings refused left the setting as it was: take the list back from it.
    if (c_.settings.get_string("spool_list") != SpoolManager::to_text(store_.spools())) store_.refresh();
  }

 private:
  void dispatch(const std::vector<std::string>& words) {
    const std::string sub = words.empty() ? "list" : words[0];
    if (sub == "list") {
      usage(words, 0, 1, "spool list");
      list();
    } else if (sub == "add") {
      // by weight, the length worked out as the add window does it
      if (words.size() >= 3 && words.size() <= 5 && read_weight(words[2])) {
        add_weight(words);
        return;
      }
      usage(words, 3, 3, "spool add NAME LENGTH");
      add(words[1], words[2]);
    } else if (sub == "edit") {
      usage(words, 3, 3, "spool edit NAME LENGTH|+MM|-MM");
      edit(words[1], words[2]);
    } else if (sub == "load") {
      usage(words, 2, 3, "spool load NAME [TOOL]");
      load(words[1], words.size() > 2 ? read_tool(c_, words[2]) : c_.current_tool);
    } else if (sub == "unload") {
      usage(words, 1, 2, "spool unload [TOOL]");
      unload(words.size() > 1 ? read_tool(c_, words[1]) : c_.current_tool);
    } else if (sub == "delete") {
      usage(words, 2, 2, "spool delete NAME");
      remove(words[1]);
    } else {
      refuse("Unknown spool command '{}': use list, add, edit, load, unload or delete.", sub);
    }
  }

  void list() {
    if (store_.spools().empty()) {
      c_.log(TR("There are no spools. Add one with: spool add NAME LENGTH"));
      return;
    }
    for (const auto& s : store_.spools()) {
      std::string where = s.extruder >= 0 ? fmt::format(fmt::runtime(TR("loaded for Extruder {}")), s.extruder)
                                          : std::string(TR("not loaded"));
      c_.log(fmt::format(fmt::runtime(TR("'{}': {:.2f} mm ({:.2f} m) left, {}")), s.name, s.length, s.length / 1000,
                         where));
    }
  }

  void add(const std::string& name, const std::string& length_text) {
    check_name(name);
    double length = read_length(length_text);
    if (store_.isListed(name))
      refuse("A spool named '{}' already exists: change it with spool edit, or delete it first.", name);
    store_.add(name, length);
    c_.log(fmt::format(fmt::runtime(TR("Added new spool '{}' with {:.2f} mm of remaining filament.")), name, length));
  }

  // spool add NAME WEIGHT [DIAMETER [DENSITY]]: the filament on a spool of that weight, for the
  // add window's 1.75 mm and 1.25 g/cm^3 unless given, to the hundredth of a mm as the window
  // writes it.
  void add_weight(const std::vector<std::string>& words) {
    check_name(words[1]);
    double weight = *read_weight(words[2]);
    double diameter = words.size() > 3
                          ? read_positive(words[3], "Invalid diameter '{}': give the filament's diameter in mm, a "
                                                    "number above 0, as in 1.75.")
                          : 1.75;
    double density = words.size() > 4
                         ? read_positive(words[4], "Invalid density '{}': give the filament's density in g/cm^3, a "
                                                   "number above 0, as in 1.25.")
                         : 1.25;
    double length = std::round(filament_length_from_weight(weight, diameter, density) * 100) / 100;
    if (!std::isfinite(length) || length <= 0)
      refuse("Invalid weight '{}': give the spool's filament in kg or g, a number above 0, as in 1kg or 750g.",
             words[2]);
    add(words[1], format_number(length));
  }

  // "+MM" and "-MM" change the length by that much; a plain number sets it. Taking off more
  // than is left is refused; prints may still take a spool below zero.
  void edit(const std::string& name, const std::string& amount) {
    const SpoolManager::Spool spool = find_spool(store_, name);
    double length;
    if (!amount.empty() && (amount[0] == '+' || amount[0] == '-')) {
      std::string digits = amount.substr(1);
      auto v = parse_double(digits);
      if (digits.empty() || digits[0] == '+' || digits[0] == '-' || !v || !std::isfinite(*v))
        refuse("Invalid length change '{}': give +MM or -MM with a number of mm.", amount);
      double increment = amount[0] == '-' ? -*v : *v;
      length = spool.length + increment;
      if (increment < 0 && length < 0)
        refuse("Spool '{}' has {:.2f} mm left: taking off {} mm would leave less than nothing.", name, spool.length,
               digits);
      store_.editLength(increment, name);
    } else {
      length = read_length(amount);
      // as the edit window does: the spool again at the end of the list, on its extruder
      store_.remove(name);
      store_.add(name, length);
      if (spool.extruder >= 0) store_.load(name, spool.extruder);
    }
    c_.log(fmt::format(fmt::runtime(TR("Edited spool '{}' with {:.2f} mm of remaining filament.")), name, length));
  }

  void load(const std::string& name, int tool) {
    const SpoolManager::Spool spool = find_spool(store_, name);
    if (spool.extruder >= 0) refuse("Spool '{}' is already loaded for Extruder {}.", name, spool.extruder);
    if (auto previous = store_.getSpoolName(tool))
      c_.log(fmt::format(fmt::runtime(TR("Unloaded spool '{}' from Extruder {}.")), *previous, tool));
    store_.load(name, tool);
    c_.log(fmt::format(fmt::runtime(TR("Loaded spool '{}' for Extruder {}.")), name, tool));
  }

  void unload(int tool) {
    auto name = store_.getSpoolName(tool);
    if (!name) refuse("There is no spool loaded for Extruder {}.", tool);
    store_.unload(tool);
    c_.log(fmt::format(fmt::runtime(TR("Unloaded spool '{}' from Extruder {}.")), *name, tool));
  }

  void remove(const std::string& name) {
    find_spool(store_, name);
    store_.remove(name);
    c_.log(fmt::format(fmt::runtime(TR("Deleted spool '{}'.")), name));
  }

  larrick& c_;
  SpoolManager& store_;
};

// The words of a line typed so far, by the rules `split_words` reads them with, each with the
// position it starts at; a quote still open runs to the end. `open` tells whether the last word
// is still being typed (no blank after it).
struct TypedWords {
  std::vector<std::pair<size_t, std::string>> words;
  bool open = false;
};

TypedWords typed_words(std::string_view line) {
  TypedWords out;
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
  size_t i = 0;
  while (i < line.size()) {
    if (blank(line[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    std::string word;
    while (i < line.size() && !blank(line[i])) {
      char ch = line[i];
      if (ch == '\'') {
        size_t end = line.find('\'', i + 1);
        if (end == std::string_view::npos) end = line.size();
        word.append(line.substr(i + 1, end - i - 1));
        i = std::min(end + 1, line.size());
      } else if (ch == '"') {
        for (++i; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\' && i + 1 < line.size() &&
              std::string_view("$`\"\\").find(line[i + 1]) != std::string::npos)
            ++i;
          word += line[i];
        }
        if (i < line.size()) ++i;
      } else if (ch == '\\') {
        if (i + 1 < line.size()) word += line[i + 1];
        i = std::min(i + 2, line.size());
      } else {
        word += ch;
        ++i;
      }
    }
    out.words.emplace_back(start, std::move(word));
    out.open = i >= line.size();  // the line ends inside this word (or its open quote)
  }
  return out;
}

std::vector<std::string> stored_names(larrick& c) {
  // read from the setting: completion runs beside the command thread and leaves the store alone
  std::vector<std::string> names;
  std::string text = c.settings.get_string("spool_list");
  std::vector<std::string> pieces;
  for (size_t start = 0; !text.empty();) {
    size_t p = text.find(", ", start);
    pieces.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 2;
  }
  for (size_t i = 0; i + 3 <= pieces.size(); i += 3) names.push_back(pieces[i]);
  return names;
}

std::vector<std::string> loaded_tools(larrick& c) {
  std::vector<std::string> tools;
  std::string text = c.settings.get_string("spool_list");
  for (const auto& s : SpoolManager::from_text(text))
    if (s.extruder >= 0) tools.push_back(std::to_string(s.extruder));
  return tools;
}

// Completes the word at the cursor: `begidx` is where the terminal's word (cut at blanks)
// starts, which inside a quoted name is past the name's start, so the match handed back is the
// rest of the name as typed from there.
std::vector<std::string> complete_spool(larrick& c, const std::string& text, const std::string& line, size_t begidx,
                                        size_t endidx) {
  if (endidx > line.size() || begidx > endidx) return {};
  TypedWords typed = typed_words(std::string_view(line).substr(0, endidx));
  if (!typed.open) typed.words.emplace_back(endidx, "");
  size_t index = typed.words.size() - 1;
  size_t start = typed.words.back().first;
  if (index == 1) return larrick::filter_prefix(SUBCOMMANDS, text);
  if (index < 2) return {};
  const std::string& sub = typed.words[1].second;
  if ((sub == "unload" && index == 2)) return larrick::filter_prefix(loaded_tools(c), text);
  if (index != 2 || (sub != "edit" && sub != "load" && sub != "delete")) return {};
  if (start > begidx) return {};
  const std::string lead = line.substr(start, begidx - start);
  const std::string as_typed = lead + text;
  const bool plain = as_typed.find_first_of("\"'\\") == std::string::npos;
  std::vector<std::string> out;
  const bool single = !as_typed.empty() && as_typed[0] == '\'';
  for (const std::string& name : stored_names(c)) {
    // a name begun in single quotes goes on in them (they hold anything but a single quote)
    if (single && name.find('\'') != std::string::npos) continue;
    std::string q = single ? "'" + name + "'" : quoted(name);
    if (q.rfind(as_typed, 0) == 0)
      out.push_back(q.substr(lead.size()));
    else if (lead.empty() && plain && name.rfind(as_typed, 0) == 0)
      out.push_back(q);  // an unquoted start of a name that needs quotes: the whole word is replaced
  }
  return out;
}

}  // namespace

void larrick::register_spool_commands() {
  add_command("spool",
              {[this](const std::string& arg) { SpoolCommand(*this).run(arg); },
               [this] {
                 for (const char* line : {
                          "Keeps the filament spools: the filament left on each and the tool it is loaded to.",
                          "spool list - lists the spools with their remaining filament and tool ('spool' alone too)",
                          "spool add NAME LENGTH - adds a spool with LENGTH mm of filament (0 or more)",
                          "spool add NAME WEIGHT [DIAMETER [DENSITY]] - adds a spool of WEIGHT of filament (1kg, "
                          "750g), its length worked out for a filament of DIAMETER mm (1.75) and DENSITY g/cm^3 "
                          "(1.25)",
                          "spool edit NAME LENGTH - sets the filament left on a spool to LENGTH mm",
                          "spool edit NAME +MM / -MM - adds or takes off MM mm (not more than is left)",
                          "spool load NAME [TOOL] - loads a spool for a tool, the current tool by default; a spool "
                          "loaded there before is unloaded",
                          "spool unload [TOOL] - unloads the spool of a tool, the current tool by default",
                          "spool delete NAME - deletes a spool",
                          "Names are case-sensitive; put a name with blanks in quotes: spool add \"PLA red\" 330000",
                      })
                   log(TR(line));
               },
               [this](const std::string& text, const std::string& line, size_t begidx, size_t endidx) {
                 return complete_spool(*this, text, line, begidx, endidx);
               }});
  builtins_.insert("spool");
}

}  // namespace ambrel
